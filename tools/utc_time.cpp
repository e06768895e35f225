/*
 * Formats the current wall-clock time in UTC, whole seconds first and then the fraction.
 */
#include "utc_time.h"

#include "platform.h"

#include <cstdio>
#include <ctime>

namespace kestrelctl {

std::string utc_timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // The division truncates: 123456789 ns becomes .123456Z, written over strftime's closing null.
    std::snprintf(text + n, sizeof text - n, ".%06ldZ", now.tv_nsec / 1000);
    return text;
}

} // namespace kestrelctl
