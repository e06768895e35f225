// Scripted misbehaviour of the virtual reader: data, not code.
//
// Text form, one fault per ';'-separated item, fields separated by spaces:
//   on=2 status=01        the second frame is answered with status field "01"
//   on=3 silent           the third frame gets no answer
//   cut=5 | trailing=XY | delay=1500 | gap=90 | gaps=5,80,20 | first=X | data=ZZ |
//   lower | raw=TEXT | corrupt=8 | corrupt=8/41 | stall=1500 | hangup |
//   again=300 | drop-busy | cmd=31
//   (see the fields below; \r, \n, \s and \xHH escapes in TEXT)
// A flag (silent, lower, hangup, drop-busy) takes no value; every other field
// needs one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct Fault {
    unsigned on = 0;           // the k-th frame since the script was set (1-based); 0 = every frame
    bool silent = false;       // no answer at all
    int cut = -1;              // send only the first `cut` characters, then fall silent
    std::string trailing;      // characters sent after the reply
    int delay_ms = 0;          // answer this many ms late
    int gap_ms = 0;            // send the reply one character every gap_ms
    std::vector<int> gaps_ms;  // uneven gaps: before character i+1 wait gaps_ms[i % size]
    std::optional<char> first; // replaces reply position 0
    std::string status;        // replaces the status field (positions 3 and 4)
    std::string data;          // replaces the data field from position 7 on
    bool lower = false;        // hex letters in lower case
    std::string raw;           // sent in place of the reply
    int corrupt = -1;          // reply position whose byte is changed (if the reply is that long)
    unsigned corrupt_mask = 1; // XORed into that byte
    int stall_ms = 0;          // stop reading the line this long after this frame
    bool hangup = false;       // the reader's side closes after this frame's reply
    int again_ms = 0;          // the reply is sent once more this many ms after it
    bool drop_busy = false;    // frames that came while this reply was pending are dropped
    std::string command;       // the item applies only to frames with this code ("" any)
};

// Throws std::invalid_argument naming the bad item.
std::vector<Fault> parse_faults(std::string_view text);

// The reply as the fault makes it (no timing: delay, gaps, stall and hangup
// are the sender's business).
std::string apply_fault(const Fault& f, std::string reply);

// Milliseconds to wait before sending character i (i >= 1) of a reply.
int gap_before(const Fault& f, size_t i);

} // namespace sim
