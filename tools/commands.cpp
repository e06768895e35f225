#include "commands.h"

#include "kestrel.h"
#include "ports.h"
#include "watch.h"

#include <algorithm>
#include <array>
#include <functional>

namespace kestrelctl {

void arity(Args args, size_t lo, size_t hi, std::string_view synopsis) {
    if (args.size() > hi)
        throw UsageError(synopsis.empty()
                             ? std::string("too many arguments (takes none)")
                             : "too many arguments (expects " + std::string(synopsis) + ")");
    if (args.size() < lo) throw UsageError("expects " + std::string(synopsis));
}

namespace {

using ReadFn = std::function<uint16_t(int32_t, uint8_t*)>;
using Read4 = uint16_t(KESTREL_CALL*)(int32_t, uint8_t*);
using Write4 = uint16_t(KESTREL_CALL*)(int32_t, const uint8_t*);

constexpr unsigned first_user_word = KESTREL_H4150_FIRST_USER_WORD;
constexpr unsigned last_user_word = KESTREL_H4150_LAST_USER_WORD;
constexpr unsigned user_area = KESTREL_H4150_USER_BYTES;
constexpr unsigned eeprom_blocks = KESTREL_EEPROM_BLOCKS;
constexpr unsigned eeprom_block = KESTREL_EEPROM_BLOCK_SIZE;

bool em4469_readable(unsigned b) {
    return b < KESTREL_EM4469_PASSWORD_BLOCK ||
           (b >= KESTREL_EM4469_FIRST_DATA_BLOCK && b <= KESTREL_EM4469_LAST_DATA_BLOCK);
}
bool em4469_writable(unsigned b) {
    return b == KESTREL_EM4469_PASSWORD_BLOCK ||
           (b >= KESTREL_EM4469_FIRST_DATA_BLOCK && b <= KESTREL_EM4469_LAST_DATA_BLOCK);
}

std::string range(unsigned lo, unsigned hi) {
    return "from " + std::to_string(lo) + " to " + std::to_string(hi);
}
const std::string user_words = range(first_user_word, last_user_word);
const std::string writable_words = range(KESTREL_H4150_FIRST_WRITABLE_WORD, last_user_word);
const std::string data_blocks =
    range(KESTREL_EM4469_FIRST_DATA_BLOCK, KESTREL_EM4469_LAST_DATA_BLOCK);

// One transaction that brings back four bytes; key names the word or block
// number in the JSON, when there is one.
Job read4(const char* op, ReadFn fn, const char* key = nullptr, unsigned at = 0) {
    return [=](int32_t port, Report& r) {
        if (key != nullptr) r.json.put(key, at);
        std::array<uint8_t, 4> data{};
        if (!r.call(op, fn(port, data.data()))) return;
        r.text = hex(data) + "\n";
        r.json.put("data", hex(data));
    };
}

// --verify: reads back with `op` and compares with what was written. A failed
// read is the run's failure; a difference is kept in r.mismatch.
void verify(Report& r, const char* op, const std::function<uint16_t(uint8_t*)>& read,
            std::span<const uint8_t> written, const std::string& what, unsigned first_address = 0,
            bool addressed = false) {
    std::vector<uint8_t> back(written.size());
    r.where = "verify";
    if (!r.call(op, read(back.data()))) return;
    r.where.clear();
    const auto [at, _] = std::mismatch(written.begin(), written.end(), back.begin());
    const bool same = at == written.end();
    r.json.put_flag("verified", same);
    if (same) return;
    r.json.put("read_back", hex(back));
    if (addressed) {
        const size_t i = static_cast<size_t>(at - written.begin());
        char address[16];
        std::snprintf(address, sizeof address, "0x%02zx", first_address + i);
        r.mismatch = what + " byte " + address + " reads back " + hex(std::span(&back[i], 1)) +
                     ", not the " + hex(std::span(&written[i], 1)) + " written";
    } else {
        r.mismatch = what + " reads back " + hex(back) + ", not the " + hex(written) + " written";
    }
}

// One transaction that sends four bytes. The bytes are not echoed (some of
// them are passwords); with --verify, read_back reads them again.
Job write4(const char* op, Write4 fn, std::vector<uint8_t> data, const Context& ctx,
           const char* read_op = nullptr, Read4 read_back = nullptr, std::string what = "") {
    const bool check = ctx.verify;
    return [=](int32_t port, Report& r) {
        if (!r.call(op, fn(port, data.data())) || !check) return;
        verify(
            r, read_op, [&](uint8_t* d) { return read_back(port, d); }, data, what);
    };
}

Job plain(const char* op, uint16_t(KESTREL_CALL* fn)(int32_t), const char* text = "") {
    return [=](int32_t port, Report& r) {
        if (r.call(op, fn(port))) r.text = text;
    };
}

// The data of a write: the bytes of --input, or of the HEX argument.
std::vector<uint8_t> data4(Args a, size_t at, const Context& ctx, bool secret = false) {
    return ctx.input != nullptr ? exact_input(*ctx.input, 4) : hex_bytes(a[at], "HEX8", 4, secret);
}

size_t data_args(const Context& ctx) {
    return ctx.input != nullptr ? 0 : 1;
}

constexpr unsigned writes = takes_input | takes_verify;
constexpr unsigned dumps = takes_output;

std::vector<Command> make_commands() {
    std::vector<Command> c;

    c.push_back({"rf", "on", "", "switch the reader's RF field on", "Uses PowerOn.\n", 0,
                 [](Args a, const Context&) {
                     arity(a, 0, 0, "");
                     return plain("PowerOn", PowerOn);
                 }});
    c.push_back({"rf", "off", "", "switch the reader's RF field off", "Uses PowerOff.\n", 0,
                 [](Args a, const Context&) {
                     arity(a, 0, 0, "");
                     return plain("PowerOff", PowerOff);
                 }});
    c.push_back({"status", "", "", "check that the reader answers (switches the RF field off)",
                 "Uses get_status, which sends the same command as PowerOff: the RF field is off\n"
                 "afterwards. Prints OK when the reader answered with status 00.\n",
                 0, [](Args a, const Context&) {
                     arity(a, 0, 0, "");
                     return plain("get_status", get_status, "OK\n");
                 }});
    c.push_back({"beep", "", "BYTE", "make the reader beep",
                 "BYTE is one or two hex digits and is sent unchanged (dv_beep); what it means\n"
                 "is the reader's business.\n",
                 0, [](Args a, const Context&) {
                     arity(a, 1, 1, "BYTE");
                     const uint8_t byte = hex_byte(a[0], "BYTE");
                     return Job(
                         [=](int32_t port, Report& r) { r.call("dv_beep", dv_beep(port, byte)); });
                 }});

    // ---- H4150 -----------------------------------------------------------
    c.push_back({"h4150", "read", "WORD", "read user word 3..31 (rd_h4150_block)",
                 "Prints the word's four bytes as eight hex digits. A reader's refusal comes back\n"
                 "as its own status byte, in the message and in --json.\n",
                 0, [](Args a, const Context&) {
                     arity(a, 1, 1, "WORD");
                     const unsigned word = number(a[0], "WORD", first_user_word, last_user_word);
                     return read4(
                         "rd_h4150_block",
                         [word](int32_t port, uint8_t* d) { return rd_h4150_block(port, word, d); },
                         "word", word);
                 }});
    c.push_back(
        {"h4150", "write", "WORD HEX8", "write word 2..31 (write_h4150_block)",
         "HEX8 is the word's four bytes as eight hex digits, byte 0 first (or --input FILE:\n"
         "four raw bytes). --verify reads the word back (word 2 with rdcw_h4150).\n",
         writes, [](Args a, const Context& ctx) {
             arity(a, 1 + data_args(ctx), 1 + data_args(ctx), "WORD HEX8");
             const unsigned word =
                 number(a[0], "WORD", KESTREL_H4150_FIRST_WRITABLE_WORD, last_user_word);
             const auto data = data4(a, 1, ctx);
             const bool check = ctx.verify;
             return Job([=](int32_t port, Report& r) {
                 r.json.put("word", word);
                 if (!r.call("write_h4150_block", write_h4150_block(port, word, data.data())) ||
                     !check)
                     return;
                 const bool control = word < first_user_word;
                 verify(
                     r, control ? "rdcw_h4150" : "rd_h4150_block",
                     [&](uint8_t* d) {
                         return control ? rdcw_h4150(port, d) : rd_h4150_block(port, word, d);
                     },
                     data, "word " + std::to_string(word));
             });
         }});
    const struct {
        const char* action;
        const char* summary;
        const char* op;
        Read4 fn;
    } fixed_reads[] = {
        {"sn", "read the serial number, word 32", "rdsn_h4150", rdsn_h4150},
        {"id", "read the identification, word 33", "rdid_h4150", rdid_h4150},
        {"pw", "read the protection word, word 1", "rdpw_h4150", rdpw_h4150},
        {"cw", "read the control word, word 2", "rdcw_h4150", rdcw_h4150},
    };
    for (const auto& f : fixed_reads)
        c.push_back({"h4150", f.action, "", f.summary,
                     "Prints the four bytes as eight hex digits.\n", 0,
                     [f](Args a, const Context&) {
                         arity(a, 0, 0, "");
                         return read4(f.op, f.fn);
                     }});
    c.push_back({"h4150", "write-pw", "HEX8", "write the protection word, word 1",
                 "Uses write_h4150_ptword. HEX8: four bytes as eight hex digits (or --input\n"
                 "FILE). --verify reads it back with rdpw_h4150.\n",
                 writes, [](Args a, const Context& ctx) {
                     arity(a, data_args(ctx), data_args(ctx), "HEX8");
                     return write4("write_h4150_ptword", write_h4150_ptword, data4(a, 0, ctx), ctx,
                                   "rdpw_h4150", rdpw_h4150, "the protection word");
                 }});
    c.push_back({"h4150", "write-cw", "HEX8", "write the control word, word 2",
                 "Uses write_h4150_ctword. HEX8: four bytes as eight hex digits (or --input\n"
                 "FILE). --verify reads it back with rdcw_h4150.\n",
                 writes, [](Args a, const Context& ctx) {
                     arity(a, data_args(ctx), data_args(ctx), "HEX8");
                     return write4("write_h4150_ctword", write_h4150_ctword, data4(a, 0, ctx), ctx,
                                   "rdcw_h4150", rdcw_h4150, "the control word");
                 }});
    c.push_back({"h4150", "login", "PASSWORD", "present the tag password (csc_h4150)",
                 "PASSWORD: eight hex digits. It is never repeated in messages or JSON.\n", 0,
                 [](Args a, const Context& ctx) {
                     arity(a, 1, 1, "PASSWORD");
                     return write4("csc_h4150", csc_h4150, hex_bytes(a[0], "PASSWORD", 4, true),
                                   ctx);
                 }});
    c.push_back(
        {"h4150", "passwd", "OLD NEW", "change the tag password (write_h4150_password)",
         "OLD and NEW: eight hex digits each, sent unchanged in that order; which is which\n"
         "is the reader's rule (kestrel-sim takes the first as the current password).\n"
         "Neither is repeated in messages or JSON.\n",
         0, [](Args a, const Context&) {
             arity(a, 2, 2, "OLD NEW");
             const auto first = hex_bytes(a[0], "OLD", 4, true);
             const auto second = hex_bytes(a[1], "NEW", 4, true);
             return Job([=](int32_t port, Report& r) {
                 r.call("write_h4150_password",
                        write_h4150_password(port, first.data(), second.data()));
             });
         }});
    c.push_back(
        {"h4150", "write-byte", "WORD INDEX BYTE", "replace one byte of user word 3..31",
         "Uses write_byte: reads the word, replaces byte INDEX (0..3) with BYTE (one or two\n"
         "hex digits) and writes the word back. Every failure is result 1. --verify reads\n"
         "the word again and compares that byte.\n",
         takes_verify, [](Args a, const Context& ctx) {
             arity(a, 3, 3, "WORD INDEX BYTE");
             const unsigned word = number(a[0], "WORD", first_user_word, last_user_word);
             const unsigned index = number(a[1], "INDEX", 0, 3);
             const uint8_t value = hex_byte(a[2], "BYTE");
             const bool check = ctx.verify;
             return Job([=](int32_t port, Report& r) {
                 r.json.put("word", word);
                 r.json.put("index", index);
                 if (!r.call("write_byte", write_byte(port, word, index, value)) || !check) return;
                 const std::array<uint8_t, 1> written{value};
                 verify(
                     r, "rd_h4150_block",
                     [&](uint8_t* d) {
                         std::array<uint8_t, 4> w{};
                         const uint16_t res = rd_h4150_block(port, word, w.data());
                         d[0] = w[index];
                         return res;
                     },
                     written, "word " + std::to_string(word) + " byte " + std::to_string(index));
             });
         }});
    c.push_back(
        {"h4150", "dump", "[START LEN]", "hexdump of the user area, or of LEN bytes at START",
         "The user area is the 116 bytes of words 3 to 31; byte address a is byte a mod 4\n"
         "of word 3 + a/4. Without START and LEN the whole area is read. Each word is read\n"
         "once with rd_h4150_block, in ascending order. The lines are those of\n"
         "hexdump -C, the addresses being byte addresses. When a word fails, the bytes\n"
         "read before it are printed, then the failure, naming the word.\n"
         "-o FILE writes the raw bytes to FILE (- for stdout) in place of the hexdump.\n",
         dumps, [](Args a, const Context&) {
             arity(a, 0, 2, "[START LEN]");
             if (a.size() == 1) throw UsageError("expects START and LEN together, or neither");
             unsigned start = 0, length = user_area;
             if (a.size() == 2) {
                 start = number(a[0], "START", 0, user_area - 1);
                 length = number(a[1], "LEN", 1, user_area);
                 if (start + length > user_area)
                     throw UsageError("START + LEN must be at most " + std::to_string(user_area) +
                                      ", not " + std::to_string(start + length));
             }
             return Job([=](int32_t port, Report& r) {
                 const unsigned first = first_user_word + start / 4;
                 const unsigned last = first_user_word + (start + length - 1) / 4;
                 std::array<uint8_t, user_area> area{};
                 Progress progress(last - first + 1);
                 unsigned end = start + length; // one past the last byte read
                 for (unsigned w = first; w <= last; ++w) {
                     progress.step(w - first + 1, "h4150 dump: word " + std::to_string(w));
                     uint8_t* at = &area[4 * (w - first_user_word)];
                     if (!r.call("rd_h4150_block", rd_h4150_block(port, w, at))) {
                         r.where = "word " + std::to_string(w);
                         r.json.put("word", w);
                         end = std::max(start, 4 * (w - first_user_word));
                         break;
                     }
                 }
                 const std::span<const uint8_t> bytes(area.data() + start, end - start);
                 r.text = hexdump(bytes, start);
                 r.raw.assign(bytes.begin(), bytes.end());
                 r.has_raw = true;
                 r.json.put("start", start);
                 r.json.put("length", length);
                 r.json.put("data", hex(bytes));
             });
         }});
    c.push_back(
        {"h4150", "load", "START HEX...", "write bytes into the user area at START",
         "Uses write_h4150_buffer with the bytes of all HEX arguments joined (two hex\n"
         "digits per byte), or with the raw bytes of --input FILE (- for stdin). Words\n"
         "only partly covered are read first and merged. On result 3 the words before\n"
         "the failing one stay written. --verify reads the range back (read_h4150_buffer).\n",
         writes, [](Args a, const Context& ctx) {
             if (ctx.input != nullptr)
                 arity(a, 1, 1, "START (the bytes come from --input)");
             else
                 arity(a, 2, SIZE_MAX, "START HEX...");
             const unsigned start = number(a[0], "START", 0, user_area - 1);
             std::vector<uint8_t> data;
             if (ctx.input != nullptr) data = *ctx.input;
             for (const auto& text : a.subspan(1)) {
                 const auto bytes = hex_bytes(text, "HEX", 0, false, user_area);
                 data.insert(data.end(), bytes.begin(), bytes.end());
             }
             if (data.empty()) throw UsageError("no bytes to write: give at least one");
             if (start + data.size() > user_area)
                 throw UsageError("START + the number of bytes must be at most " +
                                  std::to_string(user_area) + ", not " +
                                  std::to_string(start + data.size()));
             const bool check = ctx.verify;
             return Job([=](int32_t port, Report& r) {
                 const auto n = static_cast<uint32_t>(data.size());
                 r.json.put("start", start);
                 r.json.put("length", n);
                 if (!r.call("write_h4150_buffer",
                             write_h4150_buffer(port, start, n, data.data())) ||
                     !check)
                     return;
                 verify(
                     r, "read_h4150_buffer",
                     [&](uint8_t* d) { return read_h4150_buffer(port, start, n, d); }, data,
                     "user area", start, true);
             });
         }});

    // ---- EM4469 and H4100 --------------------------------------------------
    c.push_back(
        {"em4469", "read", "BLOCK", "read EM4469 block 0, 1 or 4..15 (Em4469_ReadBlock)",
         "Prints the block's four bytes as eight hex digits.\n", 0, [](Args a, const Context&) {
             arity(a, 1, 1, "BLOCK");
             const unsigned block =
                 number(a[0], "BLOCK", em4469_readable, "0, 1 or " + data_blocks);
             return read4(
                 "Em4469_ReadBlock",
                 [block](int32_t port, uint8_t* d) { return Em4469_ReadBlock(port, block, d); },
                 "block", block);
         }});
    c.push_back(
        {"em4469", "write", "BLOCK HEX8", "write EM4469 block 2 or 4..15 (Em4469_WriteBlock)",
         "HEX8: four bytes as eight hex digits, byte 0 first (or --input FILE). Block 2\n"
         "holds the login password; the data is never repeated in messages or JSON, and\n"
         "it cannot be read back: --verify takes blocks 4..15 only.\n",
         writes, [](Args a, const Context& ctx) {
             arity(a, 1 + data_args(ctx), 1 + data_args(ctx), "BLOCK HEX8");
             const unsigned block = number(a[0], "BLOCK", em4469_writable, "2 or " + data_blocks);
             const bool password = block == KESTREL_EM4469_PASSWORD_BLOCK;
             if (password && ctx.verify)
                 throw UsageError("--verify cannot read back block 2 (the password)");
             const auto data = data4(a, 1, ctx, password);
             const bool check = ctx.verify;
             return Job([=](int32_t port, Report& r) {
                 r.json.put("block", block);
                 if (!r.call("Em4469_WriteBlock", Em4469_WriteBlock(port, block, data.data())) ||
                     !check)
                     return;
                 verify(
                     r, "Em4469_ReadBlock",
                     [&](uint8_t* d) { return Em4469_ReadBlock(port, block, d); }, data,
                     "block " + std::to_string(block));
             });
         }});
    c.push_back({"em4469", "login", "PASSWORD", "log in to an EM4469 tag (Em4469_Login)",
                 "PASSWORD: eight hex digits. It is never repeated in messages or JSON.\n", 0,
                 [](Args a, const Context& ctx) {
                     arity(a, 1, 1, "PASSWORD");
                     return write4("Em4469_Login", Em4469_Login,
                                   hex_bytes(a[0], "PASSWORD", 4, true), ctx);
                 }});
    c.push_back(
        {"em4469", "watch", "BLOCK", "print a line when a tag comes or goes",
         "Switches the RF field on, then reads BLOCK (0, 1 or 4..15) every --interval MS\n"
         "(default 200) until SIGINT or SIGTERM, and exits 0. A tag that answers is an\n"
         "arrival (its block data and a UTC timestamp); one missing from two reads in a\n"
         "row has left; different data is a departure and an arrival. --json prints one\n"
         "object per event.\n",
         takes_interval, [](Args a, const Context& ctx) {
             arity(a, 1, 1, "BLOCK");
             const unsigned block =
                 number(a[0], "BLOCK", em4469_readable, "0, 1 or " + data_blocks);
             return watch_job(
                 "Em4469_ReadBlock",
                 [block](int32_t port, uint8_t* d) { return Em4469_ReadBlock(port, block, d); },
                 ctx, "block", static_cast<int>(block));
         }});
    c.push_back({"h4100", "read", "", "read the four bytes of an H4100 tag (read_h4100)",
                 "Prints the four bytes as eight hex digits.\n", 0, [](Args a, const Context&) {
                     arity(a, 0, 0, "");
                     return read4("read_h4100", read_h4100);
                 }});
    c.push_back({"h4100", "watch", "", "print a line when a tag comes or goes",
                 "Switches the RF field on, then reads the tag (read_h4100) every --interval MS\n"
                 "(default 200) until SIGINT or SIGTERM, and exits 0. A tag that answers is an\n"
                 "arrival (its data and a UTC timestamp); one missing from two reads in a row\n"
                 "has left; different data is a departure and an arrival. --json prints one\n"
                 "object per event.\n",
                 takes_interval, [](Args a, const Context& ctx) {
                     arity(a, 0, 0, "");
                     return watch_job("read_h4100", read_h4100, ctx);
                 }});

    // ---- Reader EEPROM ---------------------------------------------------
    c.push_back(
        {"eeprom", "read", "BLOCK OFFSET COUNT", "read COUNT bytes at OFFSET of EEPROM block 0..31",
         "Uses read_eep_buffer; OFFSET + COUNT is at most 8 (COUNT 0 still asks the reader).\n"
         "Prints the bytes as hex. A reader's refusal comes back as its own status byte.\n",
         0, [](Args a, const Context&) {
             arity(a, 3, 3, "BLOCK OFFSET COUNT");
             const unsigned block = number(a[0], "BLOCK", 0, eeprom_blocks - 1);
             const unsigned offset = number(a[1], "OFFSET", 0, eeprom_block);
             const unsigned count = number(a[2], "COUNT", 0, eeprom_block - offset);
             return Job([=](int32_t port, Report& r) {
                 r.json.put("block", block);
                 r.json.put("offset", offset);
                 std::array<uint8_t, eeprom_block> data{};
                 if (!r.call("read_eep_buffer",
                             read_eep_buffer(port, block, offset, count, data.data())))
                     return;
                 const std::span<const uint8_t> bytes(data.data(), count);
                 r.text = hex(bytes) + "\n";
                 r.json.put("data", hex(bytes));
             });
         }});
    c.push_back(
        {"eeprom", "write", "BLOCK OFFSET HEX", "write bytes at OFFSET of EEPROM block 0..31",
         "Uses write_eep_buffer with the bytes of HEX (two hex digits per byte, at most\n"
         "8 - OFFSET bytes; an empty HEX still asks the reader), or of --input FILE.\n"
         "--verify reads the bytes back with read_eep_buffer.\n",
         writes, [](Args a, const Context& ctx) {
             arity(a, 2 + data_args(ctx), 2 + data_args(ctx), "BLOCK OFFSET HEX");
             const unsigned block = number(a[0], "BLOCK", 0, eeprom_blocks - 1);
             const unsigned offset = number(a[1], "OFFSET", 0, eeprom_block);
             const auto data =
                 ctx.input != nullptr ? *ctx.input : hex_bytes(a[2], "HEX", 0, false, 256);
             if (offset + data.size() > eeprom_block)
                 throw UsageError("the data is " + std::to_string(data.size()) +
                                  " bytes long; at OFFSET " + std::to_string(offset) + " at most " +
                                  std::to_string(eeprom_block - offset) +
                                  " fit in the 8-byte block");
             const bool check = ctx.verify;
             return Job([=](int32_t port, Report& r) {
                 const auto n = static_cast<uint32_t>(data.size());
                 r.json.put("block", block);
                 r.json.put("offset", offset);
                 if (!r.call("write_eep_buffer",
                             write_eep_buffer(port, block, offset, n, data.data())) ||
                     !check)
                     return;
                 verify(
                     r, "read_eep_buffer",
                     [&](uint8_t* d) { return read_eep_buffer(port, block, offset, n, d); }, data,
                     "block " + std::to_string(block), block * eeprom_block + offset, true);
             });
         }});
    c.push_back({"eeprom", "dump", "", "hexdump of the whole EEPROM, 32 blocks of 8 bytes",
                 "Reads each block with read_eep_buffer, in ascending order. The lines are those\n"
                 "of hexdump -C (block b starts at address 8 * b). When a block fails, the blocks\n"
                 "read before it are printed, then the failure, naming the block.\n"
                 "-o FILE writes the raw bytes to FILE (- for stdout) in place of the hexdump.\n",
                 dumps, [](Args a, const Context&) {
                     arity(a, 0, 0, "");
                     return Job([](int32_t port, Report& r) {
                         std::vector<std::string> blocks;
                         std::vector<uint8_t> bytes;
                         Progress progress(eeprom_blocks);
                         for (unsigned b = 0; b < eeprom_blocks; ++b) {
                             progress.step(b + 1, "eeprom dump: block " + std::to_string(b));
                             std::array<uint8_t, eeprom_block> data{};
                             if (!r.call("read_eep_buffer",
                                         read_eep_buffer(port, b, 0, eeprom_block, data.data()))) {
                                 r.where = "block " + std::to_string(b);
                                 r.json.put("block", b);
                                 break;
                             }
                             bytes.insert(bytes.end(), data.begin(), data.end());
                             blocks.push_back(hex(data));
                         }
                         r.text = hexdump(bytes, 0);
                         r.raw = bytes;
                         r.has_raw = true;
                         r.json.put("blocks", blocks);
                     });
                 }});

    // ---- Commands that open no port ----------------------------------------
    // `ports` (tools/ports.*) joins here, with opens_port = false.
    c.push_back({"ports", "", "", ports_summary, ports_details, 0,
                 [](Args a, const Context&) {
                     arity(a, 0, 0, "");
                     // kestrelctl lists them through run_ports before any port
                     // is opened; the job itself has nothing left to do.
                     return Job([](int32_t, Report&) {});
                 },
                 false});
    return c;
}

} // namespace

const std::vector<Command>& commands() {
    static const std::vector<Command> all = make_commands();
    return all;
}

} // namespace kestrelctl
