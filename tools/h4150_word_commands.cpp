// The H4150 tag word by word: user words, the fixed words, the password.
#include "families.h"
#include "jobs.h"

#include <array>

namespace kestrelctl {
namespace {

constexpr unsigned first_user_word = KESTREL_H4150_FIRST_USER_WORD;
constexpr unsigned last_user_word = KESTREL_H4150_LAST_USER_WORD;

// The words with a call of their own, read and written whole.
struct FixedRead {
    const char* action;
    const char* summary;
    const char* op;
    // A plain function pointer, not the std::function that read4 takes, so that the table can be
    // constexpr.
    Read4 fn;
};
constexpr FixedRead fixed_reads[] = {
    {"sn", "read the serial number, word 32", "rdsn_h4150", rdsn_h4150},
    {"id", "read the identification, word 33", "rdid_h4150", rdid_h4150},
    {"pw", "read the protection word, word 1", "rdpw_h4150", rdpw_h4150},
    {"cw", "read the control word, word 2", "rdcw_h4150", rdcw_h4150},
};

// A write together with the call that reads the same word back, so that --verify can compare the
// two.
struct FixedWrite {
    const char* action;
    const char* summary;
    const char* details;
    const char* op;
    Write4 fn;
    const char* read_op;
    Read4 read_back;
    // Starts the message about a difference, as in: the control word reads back ...
    const char* what;
};
constexpr FixedWrite fixed_writes[] = {
    {"write-pw", "write the protection word, word 1",
     "Uses write_h4150_ptword. HEX8: four bytes as eight hex digits (or --input\n"
     "FILE). --verify reads it back with rdpw_h4150.\n",
     "write_h4150_ptword", write_h4150_ptword, "rdpw_h4150", rdpw_h4150, "the protection word"},
    {"write-cw", "write the control word, word 2",
     "Uses write_h4150_ctword. HEX8: four bytes as eight hex digits (or --input\n"
     "FILE). --verify reads it back with rdcw_h4150.\n",
     "write_h4150_ctword", write_h4150_ctword, "rdcw_h4150", rdcw_h4150, "the control word"},
};

// Checks the arguments now and leaves the reading to the job that read4 builds, so a wrong WORD is
// refused before the port opens.
Job read_word(Args a, const Context&) {
    arity(a, 1, 1, "WORD");
    const unsigned word = number(a[0], "WORD", first_user_word, last_user_word);
    // The lambda binds the word, since read4 passes only the port and the buffer. The word is also
    // given for the JSON field.
    return read4(
        "rd_h4150_block",
        [word](int32_t port, uint8_t* d) { return rd_h4150_block(port, word, d); }, "word", word);
}

Job write_word(Args a, const Context& ctx) {
    // WORD alone with --input, WORD and HEX8 without; after this a[1] exists whenever data4 reads
    // it.
    arity(a, 1 + data_args(ctx), 1 + data_args(ctx), "WORD HEX8");
    const unsigned word = number(a[0], "WORD", KESTREL_H4150_FIRST_WRITABLE_WORD, last_user_word);
    const auto data = data4(a, 1, ctx);
    const bool check = ctx.verify;
    return PortJob([=](int32_t port, Report& r) {
        // Put before the call, so that a failed write names the word in the JSON too.
        r.json.put("word", word);
        if (!r.call("write_h4150_block", write_h4150_block(port, word, data.data())) || !check)
            return;
        // Word 2 is the only accepted word below the user words, and it is read back by its own
        // call, rdcw_h4150.
        const bool control = word < first_user_word;
        verify(
            r, control ? "rdcw_h4150" : "rd_h4150_block",
            [&](uint8_t* d) {
                return control ? rdcw_h4150(port, d) : rd_h4150_block(port, word, d);
            },
            data, "word " + std::to_string(word));
    });
}

// Leaves the Context unused: both passwords come from the command line, not from --input, and
// nothing is read back.
Job change_password(Args a, const Context&) {
    arity(a, 2, 2, "OLD NEW");
    // The last argument marks the text as secret, as the secret flag of data4 does.
    const auto first = hex_bytes(a[0], "OLD", 4, true);
    const auto second = hex_bytes(a[1], "NEW", 4, true);
    return PortJob([=](int32_t port, Report& r) {
        // The job adds no field of its own to the report, so it puts neither password in the JSON.
        // The order OLD, NEW is kept.
        r.call("write_h4150_password", write_h4150_password(port, first.data(), second.data()));
    });
}

Job write_one_byte(Args a, const Context& ctx) {
    arity(a, 3, 3, "WORD INDEX BYTE");
    const unsigned word = number(a[0], "WORD", first_user_word, last_user_word);
    const unsigned index = number(a[1], "INDEX", 0, 3);
    const uint8_t value = hex_byte(a[2], "BYTE");
    const bool check = ctx.verify;
    return PortJob([=](int32_t port, Report& r) {
        r.json.put("word", word);
        r.json.put("index", index);
        if (!r.call("write_byte", write_byte(port, word, index, value)) || !check) return;
        // One element, because verify() sizes its read buffer after what was written and compares
        // just that.
        const std::array<uint8_t, 1> written{value};
        verify(
            r, "rd_h4150_block",
            [&](uint8_t* d) {
                // The call fills four bytes while d has room for one, so the word is read here and
                // byte INDEX picked out: with INDEX 2, w[2] goes to d[0].
                std::array<uint8_t, 4> w{};
                const uint16_t res = rd_h4150_block(port, word, w.data());
                // After a failed read verify() returns before it looks at d[0].
                d[0] = w[index];
                return res;
            },
            written, "word " + std::to_string(word) + " byte " + std::to_string(index));
    });
}

} // namespace

std::vector<Command> h4150_word_commands() {
    std::vector<Command> c = {
        {"h4150", "read", "WORD", "read user word 3..31 (rd_h4150_block)",
         "Prints the word's four bytes as eight hex digits. A reader's refusal comes back\n"
         "as its own status byte, in the message and in --json.\n",
         0, read_word},
        {"h4150", "write", "WORD HEX8", "write word 2..31 (write_h4150_block)",
         "HEX8 is the word's four bytes as eight hex digits, byte 0 first (or --input FILE:\n"
         "four raw bytes). --verify reads the word back (word 2 with rdcw_h4150).\n",
         writes, write_word},
    };
    // The lambda captures f by value, because it runs later, when the loop variable is gone.
    for (const FixedRead& f : fixed_reads)
        c.push_back({"h4150", f.action, "", f.summary,
                     "Prints the four bytes as eight hex digits.\n", 0,
                     [f](Args a, const Context&) -> Job {
                         arity(a, 0, 0, "");
                         return read4(f.op, f.fn);
                     }});
    for (const FixedWrite& f : fixed_writes)
        c.push_back({"h4150", f.action, "HEX8", f.summary, f.details, writes,
                     [f](Args a, const Context& ctx) -> Job {
                         arity(a, data_args(ctx), data_args(ctx), "HEX8");
                         // data4 takes argument 0 here, as there is no WORD before it.
                         return write4(f.op, f.fn, data4(a, 0, ctx), ctx, f.read_op, f.read_back,
                                       f.what);
                     }});
    c.insert(
        c.end(),
        {
            {"h4150", "login", "PASSWORD", "present the tag password (csc_h4150)",
             "PASSWORD: eight hex digits. It is never repeated in messages or JSON.\n", 0,
             [](Args a, const Context& ctx) -> Job {
                 // login hands csc_h4150 to write4 without a read-back call, so this command must
                 // not offer --verify; its flags are 0.
                 return login(a, ctx, "csc_h4150", csc_h4150);
             }},
            {"h4150", "passwd", "OLD NEW", "change the tag password (write_h4150_password)",
             "OLD and NEW: eight hex digits each, sent unchanged in that order; which is which\n"
             "is the reader's rule (kestrel-sim takes the first as the current password).\n"
             "Neither is repeated in messages or JSON.\n",
             0, change_password},
            {"h4150", "write-byte", "WORD INDEX BYTE", "replace one byte of user word 3..31",
             "Uses write_byte: reads the word, replaces byte INDEX (0..3) with BYTE (one or two\n"
             "hex digits) and writes the word back. Every failure is result 1. --verify reads\n"
             "the word again and compares that byte.\n",
             takes_verify, write_one_byte},
        });
    return c;
}

} // namespace kestrelctl
