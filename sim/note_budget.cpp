/*
 * A token bucket in front of the reader's notes: each note written costs a token, elapsed time
 * brings tokens back, and notes that find none are counted until flush() reports them.
 */
#include "note_budget.h"

#include "virtual_reader.h"

#include <algorithm>

namespace sim {

void NoteBudget::note(const std::string& text, Clock::time_point now) {
    const std::chrono::duration<double> since = now - refilled_;
    // Half a second adds 8 tokens; a long silence never saves up more than 64.
    tokens_ = std::min(burst, tokens_ + since.count() * per_second);
    refilled_ = now;
    if (left_out_ > 0 && now - first_left_out_ >= std::chrono::seconds(1)) flush();
    if (tokens_ < 1) {
        if (left_out_++ == 0) first_left_out_ = now;
        return;
    }
    tokens_ -= 1;
    reader_.note(text);
}

void NoteBudget::flush() {
    if (left_out_ == 0) return;
    reader_.note("network: " + std::to_string(left_out_) + " more notes left out (at most " +
                 std::to_string(static_cast<int>(per_second)) + " a second are written)");
    left_out_ = 0;
}

std::optional<NoteBudget::Clock::time_point> NoteBudget::due() const {
    if (left_out_ == 0) return std::nullopt;
    return first_left_out_ + std::chrono::seconds(1);
}

} // namespace sim
