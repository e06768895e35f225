// The frame trace that the library writes (KESTREL_TRACE), read back so that
// the virtual reader can answer as the traced reader did.
//
//   TIMESTAMP port=P com=K pid=PID tx t=MS result=R "BYTES"
//   TIMESTAMP port=P com=K pid=PID rx t=MS want=N got=G result=R "BYTES"
//
// A line: the timestamp, then key=value fields and exactly one bare word (the
// event), then the quoted bytes, if any, up to the end of the line. Lines
// starting with '#' and blank lines are skipped; so are unknown events and
// unknown key=value fields, whatever their values. A line without com= and
// pid= (version 1) stays readable. tx and rx pair up per (pid, port).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// The longest frame is 110 characters, at most 440 escaped, and the library's
// line is under 600 bytes: 4096 leaves room for fields to come, and a line
// longer than that is not a trace's, so it is refused before it is read whole.
inline constexpr size_t trace_line_limit = 4096;
// No reply takes a day: a t= above it is a broken trace, not a slow reader.
inline constexpr double trace_t_limit_ms = 86400000;

struct TracedExchange {
    uint64_t line = 0;    // the tx line's number, for messages
    std::string frame;    // tx BYTES
    double write_ms = 0;  // tx t
    int write_result = 0; // tx result
    std::string reply;    // rx BYTES
    double read_ms = 0;   // rx t: from the start of the write to the end of the read
    unsigned want = 0, got = 0;
    int read_result = 0;
    unsigned com = 0;     // 0: the line has no com= (version 1)
    long long pid = -1;   // -1: no pid=
    bool answered = true; // false: the trace ends before its rx (the program was killed)
};

// Reads a trace as it comes, in pieces of any size; throws std::invalid_argument
// naming the line that is refused.
class TraceParser {
  public:
    // Keeps the exchanges of COM com only (0: the trace's only reader), so that
    // a trace of many readers costs the memory of one.
    explicit TraceParser(unsigned com = 0) : com_(com) {}
    void feed(std::string_view text);
    // The reader's exchanges, in the order of their tx lines.
    std::vector<TracedExchange> finish();

  private:
    struct Open {
        uint64_t line;
        unsigned com;
        size_t index; // in exchanges_, or npos when not kept
    };
    struct Drop {
        uint64_t line;
        long long pid;
        unsigned long long count;
    };
    struct Event; // a tx or rx line
    void take(std::string_view line);
    void take_tx(Event& tx);
    void take_rx(Event& rx);

    unsigned com_;
    std::optional<unsigned> kept_; // whose exchanges are kept
    std::set<unsigned> coms_;      // every reader seen (0: lines without com=)
    std::string partial_;
    uint64_t line_ = 0;
    std::vector<TracedExchange> exchanges_;
    std::map<std::pair<long long, long long>, Open> open_; // (pid, port): its tx, no rx yet
    std::vector<Drop> drops_;
};

std::vector<TracedExchange> parse_trace(std::string_view text, unsigned com = 0);

// The trace in the file at path: only a regular file, read in pieces.
// Throws std::invalid_argument with a message that names the file.
std::vector<TracedExchange> read_trace(const std::string& path, unsigned com = 0);

// BYTES as the trace writes them (without the quotes), and back.
std::string trace_escape(std::string_view bytes);
std::string trace_unescape(std::string_view text); // throws std::invalid_argument

// How the traced reply is to be sent again, measured from the frame's arrival.
struct ReplayPlan {
    std::string bytes;
    std::chrono::microseconds first{0}; // before the first byte
    std::chrono::microseconds gap{0};   // between bytes (0: all at once)
};

// The replay rule: a full reply after (rx t - tx t); a short one that the 100 ms
// gap ended 100 ms earlier; one that the 1000 ms wait cut off spread over the
// wait (so that it is cut off again); nothing when nothing came.
ReplayPlan replay_plan(const TracedExchange& e);

// The library writes a password's characters (and the checksum) as '*': such
// a place of a traced frame stands for any character.
bool trace_frame_matches(const std::string& traced, const std::string& frame);

} // namespace sim
