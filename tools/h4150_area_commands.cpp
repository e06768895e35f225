// The H4150 user area as bytes: the dump and the load.
#include "families.h"
#include "hex_text.h"
#include "jobs.h"
#include "progress.h"

#include <algorithm>
#include <array>

namespace kestrelctl {
namespace {

// Word w holds the area's bytes from 4 * (w - first_user_word) on, so with 3 as the first user
// word, word 4 starts at byte 4.
constexpr unsigned first_user_word = KESTREL_H4150_FIRST_USER_WORD;
constexpr unsigned user_area = KESTREL_H4150_USER_BYTES;

// Reads the words that hold [start, start + length), in ascending order, and
// keeps what was read before a failing word.
void dump_area(int32_t port, Report& r, unsigned start, unsigned length) {
    // With START 5 and LEN 6 the bytes 5 to 10 lie in words 3 + 5/4 = 4 to 3 + 10/4 = 5. length
    // must be at least 1, or the last byte's address would come before the first; dump() asks for
    // that.
    const unsigned first = first_user_word + start / 4;
    const unsigned last = first_user_word + (start + length - 1) / 4;
    std::array<uint8_t, user_area> area{};
    Progress progress(last - first + 1);
    unsigned end = start + length; // one past the last byte read
    for (unsigned w = first; w <= last; ++w) {
        progress.step(w - first + 1, "h4150 dump: word " + std::to_string(w));
        // The slot follows the word's place in the whole area, not in the range, so the result can
        // be cut out by byte address.
        uint8_t* at = &area[4 * (w - first_user_word)];
        if (!r.call("rd_h4150_block", rd_h4150_block(port, w, at))) {
            r.where = "word " + std::to_string(w);
            r.json.put("word", w);
            // If word 5 fails in that example, end becomes 8 and bytes 5 to 7 are kept. If word 4
            // fails, max gives 5 rather than 4, so end - start is 0 and cannot wrap.
            end = std::max(start, 4 * (w - first_user_word));
            break;
        }
    }
    const std::span<const uint8_t> bytes(area.data() + start, end - start);
    r.text = hexdump(bytes, start);
    r.raw.assign(bytes.begin(), bytes.end());
    // Set after a failed word too: finish() then still sends the partial bytes to stdout for -o -.
    r.has_raw = true;
    r.json.put("start", start);
    // The length asked for; after a failed word, data holds fewer bytes.
    r.json.put("length", length);
    r.json.put("data", hex(bytes));
}

Job dump(Args a, const Context&) {
    arity(a, 0, 2, "[START LEN]");
    if (a.size() == 1) throw UsageError("expects START and LEN together, or neither");
    unsigned start = 0, length = user_area;
    if (a.size() == 2) {
        start = number(a[0], "START", 0, user_area - 1);
        length = number(a[1], "LEN", 1, user_area);
        // Both are at most user_area, so the sum cannot overflow. START 100 with LEN 20 gives 120
        // and is refused, the area having 116 bytes.
        if (start + length > user_area)
            throw UsageError("START + LEN must be at most " + std::to_string(user_area) + ", not " +
                             std::to_string(start + length));
    }
    return PortJob([=](int32_t port, Report& r) { dump_area(port, r, start, length); });
}

Job load(Args a, const Context& ctx) {
    if (ctx.input != nullptr)
        arity(a, 1, 1, "START (the bytes come from --input)");
    else
        arity(a, 2, SIZE_MAX, "START HEX...");
    const unsigned start = number(a[0], "START", 0, user_area - 1);
    std::vector<uint8_t> data;
    if (ctx.input != nullptr) data = *ctx.input;
    // With --input only START is left in a, so this loop adds nothing.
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
    // The job runs after load() has returned, so it holds its own copy of the data.
    return PortJob([=](int32_t port, Report& r) {
        // Fits, since the size was checked against user_area above.
        const auto n = static_cast<uint32_t>(data.size());
        r.json.put("start", start);
        r.json.put("length", n);
        // The write runs in either case; after a failure or without --verify the job ends here.
        if (!r.call("write_h4150_buffer", write_h4150_buffer(port, start, n, data.data())) ||
            !check)
            return;
        // The last argument makes a difference name its byte address, counted from start.
        verify(
            r, "read_h4150_buffer",
            [&](uint8_t* d) { return read_h4150_buffer(port, start, n, d); }, data, "user area",
            start, true);
    });
}

} // namespace

std::vector<Command> h4150_area_commands() {
    return {
        {"h4150", "dump", "[START LEN]", "hexdump of the user area, or of LEN bytes at START",
         "The user area is the 116 bytes of words 3 to 31; byte address a is byte a mod 4\n"
         "of word 3 + a/4. Without START and LEN the whole area is read. Each word is read\n"
         "once with rd_h4150_block, in ascending order. The lines are those of\n"
         "hexdump -C, the addresses being byte addresses. When a word fails, the bytes\n"
         "read before it are printed, then the failure, naming the word.\n"
         "-o FILE writes the raw bytes to FILE (- for stdout) in place of the hexdump.\n",
         takes_output, dump},
        {"h4150", "load", "START HEX...", "write bytes into the user area at START",
         "Uses write_h4150_buffer with the bytes of all HEX arguments joined (two hex\n"
         "digits per byte), or with the raw bytes of --input FILE (- for stdin). Words\n"
         "only partly covered are read first and merged. On result 3 the words before\n"
         "the failing one stay written. --verify reads the range back (read_h4150_buffer).\n",
         writes, load},
    };
}

} // namespace kestrelctl
