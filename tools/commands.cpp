#include "commands.h"

#include "kestrel.h"

#include <array>
#include <functional>

namespace kestrelctl {
namespace {

using Args = std::span<const std::string>;

void arity(Args args, size_t lo, size_t hi, std::string_view synopsis) {
    if (args.size() >= lo && args.size() <= hi) return;
    throw UsageError(synopsis.empty() ? std::string("takes no arguments")
                                      : "expects " + std::string(synopsis));
}

using Read4 = uint16_t(KESTREL_CALL*)(int32_t, uint8_t*);
using Write4 = uint16_t(KESTREL_CALL*)(int32_t, const uint8_t*);

// One transaction that brings back four bytes; key names the word or block
// number in the JSON, when there is one.
Job read4(const char* op, std::function<uint16_t(int32_t, uint8_t*)> fn, const char* key = nullptr,
          unsigned at = 0) {
    return [=](int32_t port, Report& r) {
        if (key != nullptr) r.json.put(key, at);
        std::array<uint8_t, 4> data{};
        if (!r.call(op, fn(port, data.data()))) return;
        r.text = hex(data) + "\n";
        r.json.put("data", hex(data));
    };
}

// One transaction that sends four bytes; nothing to print, and the bytes are
// not echoed (some of them are passwords).
Job write4(const char* op, Write4 fn, std::vector<uint8_t> data) {
    return [=](int32_t port, Report& r) { r.call(op, fn(port, data.data())); };
}

Job plain(const char* op, uint16_t(KESTREL_CALL* fn)(int32_t), const char* text = "") {
    return [=](int32_t port, Report& r) {
        if (r.call(op, fn(port))) r.text = text;
    };
}

bool em4469_readable(unsigned b) { return b <= 15 && b != 2 && b != 3; }
bool em4469_writable(unsigned b) { return b == 2 || (b >= 4 && b <= 15); }

constexpr unsigned user_area = 116; // H4150 words 3..31, four bytes each

std::vector<Command> make_commands() {
    std::vector<Command> c;

    c.push_back({"rf", "on", "", "switch the reader's RF field on", "Uses PowerOn.\n",
                 [](Args a) {
                     arity(a, 0, 0, "");
                     return plain("PowerOn", PowerOn);
                 }});
    c.push_back({"rf", "off", "", "switch the reader's RF field off", "Uses PowerOff.\n",
                 [](Args a) {
                     arity(a, 0, 0, "");
                     return plain("PowerOff", PowerOff);
                 }});
    c.push_back({"status", "", "", "check that the reader answers (switches the RF field off)",
                 "Uses get_status, which sends the same command as PowerOff: the RF field is off\n"
                 "afterwards. Prints OK when the reader answered with status 00.\n",
                 [](Args a) {
                     arity(a, 0, 0, "");
                     return plain("get_status", get_status, "OK\n");
                 }});
    c.push_back({"beep", "", "BYTE", "make the reader beep",
                 "BYTE is one or two hex digits and is sent unchanged (dv_beep); what it means\n"
                 "is the reader's business.\n",
                 [](Args a) {
                     arity(a, 1, 1, "BYTE");
                     const uint8_t byte = hex_byte(a[0], "BYTE");
                     return Job([=](int32_t port, Report& r) { r.call("dv_beep", dv_beep(port, byte)); });
                 }});

    // ---- H4150 -----------------------------------------------------------
    c.push_back({"h4150", "read", "WORD", "read user word 3..31 (rd_h4150_block)",
                 "Prints the word's four bytes as eight hex digits. A reader's refusal comes back\n"
                 "as its own status byte, which is then the exit status.\n",
                 [](Args a) {
                     arity(a, 1, 1, "WORD");
                     const unsigned word = number(a[0], "WORD", 3, 31);
                     return read4(
                         "rd_h4150_block",
                         [word](int32_t port, uint8_t* d) { return rd_h4150_block(port, word, d); },
                         "word", word);
                 }});
    c.push_back({"h4150", "write", "WORD HEX8", "write word 2..31 (write_h4150_block)",
                 "HEX8 is the word's four bytes as eight hex digits, byte 0 first. The word is not\n"
                 "read back.\n",
                 [](Args a) {
                     arity(a, 2, 2, "WORD HEX8");
                     const unsigned word = number(a[0], "WORD", 2, 31);
                     const auto data = hex_bytes(a[1], "HEX8", 4);
                     return Job([=](int32_t port, Report& r) {
                         r.json.put("word", word);
                         r.call("write_h4150_block", write_h4150_block(port, word, data.data()));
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
        c.push_back({"h4150", f.action, "", f.summary, "Prints the four bytes as eight hex digits.\n",
                     [f](Args a) {
                         arity(a, 0, 0, "");
                         return read4(f.op, f.fn);
                     }});
    c.push_back({"h4150", "write-pw", "HEX8", "write the protection word, word 1",
                 "Uses write_h4150_ptword. HEX8: four bytes as eight hex digits.\n",
                 [](Args a) {
                     arity(a, 1, 1, "HEX8");
                     return write4("write_h4150_ptword", write_h4150_ptword, hex_bytes(a[0], "HEX8", 4));
                 }});
    c.push_back({"h4150", "write-cw", "HEX8", "write the control word, word 2",
                 "Uses write_h4150_ctword. HEX8: four bytes as eight hex digits.\n",
                 [](Args a) {
                     arity(a, 1, 1, "HEX8");
                     return write4("write_h4150_ctword", write_h4150_ctword, hex_bytes(a[0], "HEX8", 4));
                 }});
    c.push_back({"h4150", "login", "PASSWORD", "present the tag password (csc_h4150)",
                 "PASSWORD: eight hex digits. It is never repeated in messages or JSON.\n",
                 [](Args a) {
                     arity(a, 1, 1, "PASSWORD");
                     return write4("csc_h4150", csc_h4150, hex_bytes(a[0], "PASSWORD", 4, true));
                 }});
    c.push_back({"h4150", "passwd", "OLD NEW", "change the tag password (write_h4150_password)",
                 "OLD and NEW: eight hex digits each, sent unchanged in that order; which is which\n"
                 "is the reader's rule (kestrel-sim takes the first as the current password).\n"
                 "Neither is repeated in messages or JSON.\n",
                 [](Args a) {
                     arity(a, 2, 2, "OLD NEW");
                     const auto first = hex_bytes(a[0], "OLD", 4, true);
                     const auto second = hex_bytes(a[1], "NEW", 4, true);
                     return Job([=](int32_t port, Report& r) {
                         r.call("write_h4150_password",
                                write_h4150_password(port, first.data(), second.data()));
                     });
                 }});
    c.push_back({"h4150", "write-byte", "WORD INDEX BYTE", "replace one byte of user word 3..31",
                 "Uses write_byte: reads the word, replaces byte INDEX (0..3) with BYTE (one or two\n"
                 "hex digits) and writes the word back. Every failure is result 1.\n",
                 [](Args a) {
                     arity(a, 3, 3, "WORD INDEX BYTE");
                     const unsigned word = number(a[0], "WORD", 3, 31);
                     const unsigned index = number(a[1], "INDEX", 0, 3);
                     const uint8_t value = hex_byte(a[2], "BYTE");
                     return Job([=](int32_t port, Report& r) {
                         r.json.put("word", word);
                         r.json.put("index", index);
                         r.call("write_byte", write_byte(port, word, index, value));
                     });
                 }});
    c.push_back({"h4150", "dump", "[START LEN]", "hexdump of the user area, or of LEN bytes at START",
                 "The user area is the 116 bytes of words 3 to 31; byte address a is byte a mod 4\n"
                 "of word 3 + a/4. Without START and LEN the whole area is read. Each word is read\n"
                 "once with rd_h4150_block, in ascending order; a failure names the word. Lines\n"
                 "show 16 bytes after the (decimal) byte address of the first.\n",
                 [](Args a) {
                     arity(a, 0, 2, "[START LEN]");
                     if (a.size() == 1) throw UsageError("expects START and LEN together, or neither");
                     unsigned start = 0, length = user_area;
                     if (a.size() == 2) {
                         start = number(a[0], "START", 0, user_area - 1);
                         length = number(a[1], "LEN", 1, user_area);
                         if (start + length > user_area)
                             throw UsageError("START + LEN must be at most 116, not " +
                                              std::to_string(start + length));
                     }
                     return Job([=](int32_t port, Report& r) {
                         const unsigned first = 3 + start / 4, last = 3 + (start + length - 1) / 4;
                         std::array<uint8_t, user_area> area{};
                         Progress progress(last - first + 1);
                         for (unsigned w = first; w <= last; ++w) {
                             progress.step(w - first + 1, "h4150 dump: word " + std::to_string(w));
                             if (!r.call("rd_h4150_block", rd_h4150_block(port, w, &area[4 * (w - 3)]))) {
                                 r.where = "word " + std::to_string(w);
                                 r.json.put("word", w);
                                 return;
                             }
                         }
                         const std::span<const uint8_t> bytes(area.data() + start, length);
                         r.text = hexdump(bytes, start);
                         r.json.put("start", start);
                         r.json.put("length", length);
                         r.json.put("data", hex(bytes));
                     });
                 }});
    c.push_back({"h4150", "load", "START HEX...", "write bytes into the user area at START",
                 "Uses write_h4150_buffer with the bytes of all HEX arguments joined (two hex\n"
                 "digits per byte). Words only partly covered are read first and merged. On\n"
                 "result 3 the words before the failing one stay written.\n",
                 [](Args a) {
                     arity(a, 2, SIZE_MAX, "START HEX...");
                     const unsigned start = number(a[0], "START", 0, user_area - 1);
                     std::vector<uint8_t> data;
                     for (const auto& text : a.subspan(1)) {
                         const auto bytes = hex_bytes(text, "HEX", 0, false, user_area);
                         data.insert(data.end(), bytes.begin(), bytes.end());
                     }
                     if (data.empty()) throw UsageError("HEX must give at least one byte");
                     if (start + data.size() > user_area)
                         throw UsageError("START + the number of bytes must be at most 116, not " +
                                          std::to_string(start + data.size()));
                     return Job([=](int32_t port, Report& r) {
                         r.json.put("start", start);
                         r.json.put("length", static_cast<long long>(data.size()));
                         r.call("write_h4150_buffer",
                                write_h4150_buffer(port, start, static_cast<uint32_t>(data.size()),
                                                   data.data()));
                     });
                 }});

    // ---- EM4469 and H4100 --------------------------------------------------
    c.push_back({"em4469", "read", "BLOCK", "read EM4469 block 0, 1 or 4..15 (Em4469_ReadBlock)",
                 "Prints the block's four bytes as eight hex digits.\n",
                 [](Args a) {
                     arity(a, 1, 1, "BLOCK");
                     const unsigned block = number(a[0], "BLOCK", em4469_readable, "0, 1 or from 4 to 15");
                     return read4(
                         "Em4469_ReadBlock",
                         [block](int32_t port, uint8_t* d) { return Em4469_ReadBlock(port, block, d); },
                         "block", block);
                 }});
    c.push_back({"em4469", "write", "BLOCK HEX8", "write EM4469 block 2 or 4..15 (Em4469_WriteBlock)",
                 "HEX8: four bytes as eight hex digits, byte 0 first. Block 2 holds the login\n"
                 "password; the data is never repeated in messages or JSON.\n",
                 [](Args a) {
                     arity(a, 2, 2, "BLOCK HEX8");
                     const unsigned block = number(a[0], "BLOCK", em4469_writable, "2 or from 4 to 15");
                     const auto data = hex_bytes(a[1], "HEX8", 4, block == 2);
                     return Job([=](int32_t port, Report& r) {
                         r.json.put("block", block);
                         r.call("Em4469_WriteBlock", Em4469_WriteBlock(port, block, data.data()));
                     });
                 }});
    c.push_back({"em4469", "login", "PASSWORD", "log in to an EM4469 tag (Em4469_Login)",
                 "PASSWORD: eight hex digits. It is never repeated in messages or JSON.\n",
                 [](Args a) {
                     arity(a, 1, 1, "PASSWORD");
                     return write4("Em4469_Login", Em4469_Login, hex_bytes(a[0], "PASSWORD", 4, true));
                 }});
    c.push_back({"h4100", "read", "", "read the four bytes of an H4100 tag (read_h4100)",
                 "Prints the four bytes as eight hex digits.\n",
                 [](Args a) {
                     arity(a, 0, 0, "");
                     return read4("read_h4100", read_h4100);
                 }});

    // ---- Reader EEPROM ---------------------------------------------------
    c.push_back({"eeprom", "read", "BLOCK OFFSET COUNT", "read COUNT bytes at OFFSET of EEPROM block 0..31",
                 "Uses read_eep_buffer; OFFSET + COUNT is at most 8 (COUNT 0 still asks the reader).\n"
                 "Prints the bytes as hex. A reader's refusal comes back as its own status byte.\n",
                 [](Args a) {
                     arity(a, 3, 3, "BLOCK OFFSET COUNT");
                     const unsigned block = number(a[0], "BLOCK", 0, 31);
                     const unsigned offset = number(a[1], "OFFSET", 0, 8);
                     const unsigned count = number(a[2], "COUNT", 0, 8 - offset);
                     return Job([=](int32_t port, Report& r) {
                         r.json.put("block", block);
                         r.json.put("offset", offset);
                         std::array<uint8_t, 8> data{};
                         if (!r.call("read_eep_buffer", read_eep_buffer(port, block, offset, count, data.data())))
                             return;
                         const std::span<const uint8_t> bytes(data.data(), count);
                         r.text = hex(bytes) + "\n";
                         r.json.put("data", hex(bytes));
                     });
                 }});
    c.push_back({"eeprom", "write", "BLOCK OFFSET HEX", "write bytes at OFFSET of EEPROM block 0..31",
                 "Uses write_eep_buffer with the bytes of HEX (two hex digits per byte, at most\n"
                 "8 - OFFSET bytes; an empty HEX still asks the reader).\n",
                 [](Args a) {
                     arity(a, 3, 3, "BLOCK OFFSET HEX");
                     const unsigned block = number(a[0], "BLOCK", 0, 31);
                     const unsigned offset = number(a[1], "OFFSET", 0, 8);
                     const auto data = hex_bytes(a[2], "HEX", 0, false, 8 - offset);
                     return Job([=](int32_t port, Report& r) {
                         r.json.put("block", block);
                         r.json.put("offset", offset);
                         r.call("write_eep_buffer",
                                write_eep_buffer(port, block, offset, static_cast<uint32_t>(data.size()),
                                                 data.data()));
                     });
                 }});
    c.push_back({"eeprom", "dump", "", "hexdump of the whole EEPROM, 32 blocks of 8 bytes",
                 "Reads each block with read_eep_buffer, in ascending order; a failure names the\n"
                 "block. Each line is a block number and its eight bytes.\n",
                 [](Args a) {
                     arity(a, 0, 0, "");
                     return Job([](int32_t port, Report& r) {
                         std::vector<std::string> blocks;
                         std::string text;
                         Progress progress(32);
                         for (unsigned b = 0; b < 32; ++b) {
                             progress.step(b + 1, "eeprom dump: block " + std::to_string(b));
                             std::array<uint8_t, 8> data{};
                             if (!r.call("read_eep_buffer", read_eep_buffer(port, b, 0, 8, data.data()))) {
                                 r.where = "block " + std::to_string(b);
                                 r.json.put("block", b);
                                 return;
                             }
                             char label[8];
                             std::snprintf(label, sizeof label, "%2u:", b);
                             text += label;
                             for (const uint8_t byte : data) text += " " + hex(std::span(&byte, 1));
                             text += "\n";
                             blocks.push_back(hex(data));
                         }
                         r.text = text;
                         r.json.put("blocks", blocks);
                     });
                 }});
    return c;
}

} // namespace

const std::vector<Command>& commands() {
    static const std::vector<Command> all = make_commands();
    return all;
}

} // namespace kestrelctl
