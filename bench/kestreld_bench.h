// The kestreld rows of kestrel_bench: a call through kestreld beside the same
// call on a held direct handle (instant and paced at 9600), kestrelctl per
// invocation through it and direct, ten shared clients against one, and the
// time from a tag's arrival at the reader to a subscriber's line.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

namespace bench {

struct KestreldCosts {
    std::string skipped;                            // why nothing was measured, or ""
    double instant_direct = NAN, instant_via = NAN; // seconds per rd_h4150_block
    double paced_direct = NAN, paced_via = NAN;     // the same, at 9600 baud
    double ctl_direct = NAN, ctl_via = NAN;         // seconds per kestrelctl h4150 read 5
    double one_rate = NAN, ten_rate = NAN;          // good calls per second, shared, paced
    long ten_busy = 0, ten_wrong = 0;               // of the ten: EBUSY, and any other outcome
    double interval = NAN;                          // the watch's poll interval
    double arrival_worst = NAN, arrival_median = NAN;
    double departure_worst = NAN, departure_median = NAN;
};

// read_word(port): one rd_h4150_block, true for the right data. run_once(cmd):
// seconds for one run of a shell command, NAN when it failed.
KestreldCosts measure_kestreld(const std::function<bool(int32_t)>& read_word,
                               const std::function<double(const std::string&)>& run_once);

} // namespace bench
