/* The trace's clock and file write on POSIX. */
#define _POSIX_C_SOURCE 200809L
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

uint64_t kestrel_trace_clock_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

int64_t kestrel_trace_wall_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/* One write() per line, so that lines of several ports or processes appending
 * to one file never interleave. Failures are ignored. */
void kestrel_trace_append(const char* target, const char* line, size_t length) {
    const int saved = errno;
    const int to_stderr = target[0] == '-' && target[1] == '\0';
    const int fd =
        to_stderr ? STDERR_FILENO : open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        errno = saved;
        return;
    }
    while (write(fd, line, length) < 0 && errno == EINTR) {
    }
    if (!to_stderr) close(fd);
    errno = saved;
}
