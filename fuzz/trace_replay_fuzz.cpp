// The replay's trace parser on any text: it refuses with std::invalid_argument
// naming a line, or gives exchanges whose fields hold what they may, the same
// whether the text comes at once or in pieces, and their replay stays within a day.
#include "fuzz_support.h"
#include "trace_replay.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fuzz::check;

// The exchanges as text, or the refusal's message.
std::string outcome(const std::vector<sim::TracedExchange>& v) {
    // NUL bytes set the frame and the reply apart, so moving a byte from one to the other changes
    // the text. An exchange without an rx gets its own ending and so differs from one with an
    // empty reply.
    std::string s;
    for (const auto& e : v)
        s += std::to_string(e.line) + ' ' + std::to_string(e.com) + ' ' + e.frame + '\0' + e.reply +
             '\0' + std::to_string(e.write_ms) + ' ' + std::to_string(e.read_ms) +
             (e.answered ? "\n" : " none\n");
    return s;
}

// A refusal becomes text as well, so the comparison with the pieces also covers its message, line
// number included.
std::string parse_whole(std::string_view text, unsigned com) {
    try {
        return outcome(sim::parse_trace(text, com));
    } catch (const std::invalid_argument& e) {
        return std::string("refused: ") + e.what();
    }
}

// Both feed and finish sit inside the try, so a refusal may come from either one. piece must not
// be 0, or the loop would never advance; substr shortens the last piece to what is left.
std::string parse_in_pieces(std::string_view text, unsigned com, size_t piece) {
    try {
        sim::TraceParser p(com);
        for (size_t i = 0; i < text.size(); i += piece)
            p.feed(text.substr(i, piece));
        return outcome(p.finish());
    } catch (const std::invalid_argument& e) {
        return std::string("refused: ") + e.what();
    }
}

// Refusing is a valid outcome if the message has one of the known beginnings. An exception of
// another type is not caught here and ends the run as a failure.
void check_exchanges(std::string_view text, unsigned com) {
    std::vector<sim::TracedExchange> v;
    try {
        v = sim::parse_trace(text, com);
    } catch (const std::invalid_argument& e) {
        const std::string why = e.what();
        check(why.rfind("trace line ", 0) == 0 || why.rfind("the trace holds", 0) == 0 ||
                  why.rfind("no exchange with com=", 0) == 0,
              "a refusal names the line or the readers");
        return;
    }
    // Starting at 0 with a strict comparison demands line numbers from 1 up, and no two exchanges
    // sharing a tx line.
    uint64_t line = 0;
    for (const auto& e : v) {
        check(e.line > line, "exchanges come in the order of their tx lines");
        line = e.line;
        check(com == 0 || e.com == com, "only the reader asked for");
        check(e.com <= 8, "com is 1 to 8, or 0 when absent");
        check(e.got == e.reply.size(), "got is the number of bytes");
        check(e.answered || e.reply.empty(), "no reply without an rx");
        // isfinite is tested besides the range so that the requirement on NaN and infinity is
        // explicit.
        for (double t : {e.write_ms, e.read_ms})
            check(std::isfinite(t) && t >= 0 && t <= sim::trace_t_limit_ms, "t is within a day");
        check(e.frame.size() < sim::trace_line_limit, "a frame fits its line");
        check(sim::trace_unescape(sim::trace_escape(e.frame)) == e.frame, "escapes go back");
        const sim::ReplayPlan p = sim::replay_plan(e);
        // 24 * 3600 * 1000000 microseconds.
        const auto day = std::chrono::microseconds(86400000000LL);
        check(p.first.count() >= 0 && p.first <= day, "the first byte comes within a day");
        check(p.gap.count() >= 0 && p.gap <= std::chrono::milliseconds(90), "gaps stay short");
        // A plan may send nothing, but if it sends, the bytes must be the whole traced reply,
        // neither cut nor altered.
        check(p.bytes.empty() || p.bytes == e.reply, "the replay sends the traced bytes");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The last byte picks the reader and stays part of the text too. A trace ending in a newline
    // (10) selects reader 1, one ending in the digit 0 (48) selects reader 3; empty input takes 0.
    const unsigned com = size > 0 ? data[size - 1] % 9u : 0u;
    // 0 accepts every reader, so each input is tried both unfiltered and with the chosen filter.
    for (unsigned c : {0u, com}) {
        check_exchanges(text, c);
        const std::string whole = parse_whole(text, c);
        // Pieces of 1 split the text at every position, pieces of 7 cut lines at shifting places,
        // and 4096 hands over short inputs in a single feed.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}})
            check(parse_in_pieces(text, c, piece) == whole, "pieces read as the whole");
    }
    return 0;
}
