// The frame trace that the library writes (KESTREL_TRACE), read back so that
// the virtual reader can answer as the traced reader did.
//
//   TIMESTAMP port=P tx t=MS result=R "BYTES"
//   TIMESTAMP port=P rx t=MS want=N got=G result=R "BYTES"
//
// Lines starting with '#' and blank lines are skipped, so are unknown events
// and unknown key=value fields. BYTES: printable ASCII as is, \" \\ \r \n and
// \xHH for every other byte.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct TracedExchange {
    unsigned line = 0;    // the tx line's number, for messages
    std::string frame;    // tx BYTES
    double write_ms = 0;  // tx t
    int write_result = 0; // tx result
    std::string reply;    // rx BYTES
    double read_ms = 0;   // rx t: from the start of the write to the end of the read
    unsigned want = 0, got = 0;
    int read_result = 0;
};

// Throws std::invalid_argument naming the line that is malformed.
std::vector<TracedExchange> parse_trace(std::string_view text);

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

} // namespace sim
