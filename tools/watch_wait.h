// What a watch waits for between polls: its interval, a stop (SIGINT, SIGTERM,
// SIGHUP; Ctrl+C or Ctrl+Break on Windows), or the reader of its stdout going
// away (`watch | head -1`).
#pragma once

#include <chrono>

namespace kestrelctl {

enum class Wake { interval, stop, stdout_gone, input };

class WatchWait {
  public:
    // From here on the stop signals are taken by until() alone, so a library
    // call is never cut short; a signal that arrives during one ends the wait
    // that follows. A write to a closed pipe fails with EPIPE, not SIGPIPE.
    WatchWait();
    ~WatchWait();
    WatchWait(const WatchWait&) = delete;
    WatchWait& operator=(const WatchWait&) = delete;

    Wake until(std::chrono::steady_clock::time_point deadline);
#ifndef _WIN32
    // Also ends when fd has something to read or hung up (Wake::input).
    Wake until(std::chrono::steady_clock::time_point deadline, int fd);
#endif
};

} // namespace kestrelctl
