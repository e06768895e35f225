/*
 * Redraws one counter line in place on stderr, decides once at construction whether stderr is a
 * terminal, and on destruction erases the line if a step was drawn.
 */
#include "progress.h"

#include "platform.h"

#include <cerrno>
#include <cstdio>

namespace kestrelctl {

Progress::Progress(unsigned total) : total_(total) {
    const int err = errno; // isatty's ENOTTY is no library call's cause
    enabled_ = isatty(STDERR_FILENO) == 1;
    errno = err;
}

Progress::~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::step(unsigned done, const std::string& label) {
    if (!enabled_) return;
    std::fprintf(stderr, "\r%s (%u/%u)\033[K", label.c_str(), done, total_);
    std::fflush(stderr);
    shown_ = true;
}

} // namespace kestrelctl
