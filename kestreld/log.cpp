/*
 * Keeps one process-wide debug switch, atomic so that threads can read it while it is set, and
 * cuts each debug line to a 512-byte buffer.
 */
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace kestreld {
namespace {

std::atomic<bool> debug_on{false};

} // namespace

void set_debug(bool on) {
    debug_on = on;
}

bool debugging() {
    return debug_on;
}

void debug(const char* format, ...) {
    if (!debug_on) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "kestreld: %s\n", line);
}

} // namespace kestreld
