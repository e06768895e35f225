// The two deadlines of a counted read, for the serial line on POSIX and the
// network ports: the whole wait, and once a byte came, the gap after the last.
#ifndef KESTREL_READ_DEADLINES_H
#define KESTREL_READ_DEADLINES_H

#include <errno.h>
#include <stdint.h>

namespace kestrel {

class ReadDeadlines {
  public:
    ReadDeadlines(int64_t now, int wait_ms, int gap_ms) : end_(now + wait_ms), gap_ms_(gap_ms) {}

    // Checked on every pass, so that a line that keeps waking the wait without
    // data still ends on time. The ms to wait for more, or -1 when the read is
    // over: *result is then 0 (the gap after a byte passed) or 4 (ETIMEDOUT).
    int next_wait(int64_t now, uint32_t got, uint8_t* result) const {
        if (got > 0 && now >= gap_end_) {
            *result = 0;
            return -1;
        }
        if (now >= end_) {
            errno = ETIMEDOUT;
            *result = 4;
            return -1;
        }
        const int64_t until = got > 0 && gap_end_ < end_ ? gap_end_ : end_;
        return static_cast<int>(until - now);
    }

    void bytes_came(int64_t now) { gap_end_ = now + gap_ms_; }

  private:
    int64_t end_;
    int64_t gap_end_ = 0;
    int gap_ms_;
};

} // namespace kestrel

#endif
