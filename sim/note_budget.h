// How much one noisy source may write to the reader's notes: a burst, then a
// steady few a second; the rest is counted and said in one line, so that a
// client repeating a telnet command cannot fill the disk or the loop's time.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace sim {

class VirtualReader;

class NoteBudget {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr double burst = 64;
    static constexpr double per_second = 16;

    explicit NoteBudget(VirtualReader& reader) : reader_(reader) {}
    ~NoteBudget() { flush(); }
    NoteBudget(const NoteBudget&) = delete;
    NoteBudget& operator=(const NoteBudget&) = delete;

    void note(const std::string& text, Clock::time_point now = Clock::now());
    // Says how many were left out, if any.
    void flush();
    // When that line is due (a second after the first left out), if one is.
    std::optional<Clock::time_point> due() const;

  private:
    VirtualReader& reader_;
    double tokens_ = burst;
    Clock::time_point refilled_ = Clock::now();
    size_t left_out_ = 0;
    Clock::time_point first_left_out_{};
};

} // namespace sim
