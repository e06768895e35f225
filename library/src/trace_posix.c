/* The trace's clock and file write on POSIX. */
#define _POSIX_C_SOURCE 200809L
#include "trace.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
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

uint32_t kestrel_trace_pid(void) {
    return (uint32_t)getpid();
}

/* A regular file, opened afresh for each line: never through a symbolic link
 * (another user's link in /tmp would choose where the trace goes), and never a
 * FIFO or device, which could block or be the serial line itself. */
static int open_file(const char* target) {
    const int fd =
        open(target, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Standard error is the program's: its flags stay as they are, so a pipe that
 * is full is found by poll, which says writable only with room for a line of
 * this size (a page), and the line is dropped then. */
static int room_on_stderr(void) {
    struct pollfd p = {STDERR_FILENO, POLLOUT, 0};
    int rc;
    while ((rc = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
    return rc == 1 && (p.revents & POLLOUT) ? 1 : 0;
}

/* SIGPIPE from a closed pipe must not reach the host: blocked for the write,
 * and taken back when the write raised it (unless one was pending already). */
static ssize_t write_quietly(int fd, const char* line, size_t length) {
    sigset_t pipe_only, old, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    const int was_pending = sigismember(&pending, SIGPIPE) == 1;
    const int blocked = pthread_sigmask(SIG_BLOCK, &pipe_only, &old) == 0;
    ssize_t n;
    while ((n = write(fd, line, length)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == EPIPE && blocked && !was_pending) {
        const struct timespec none = {0, 0};
        while (sigtimedwait(&pipe_only, NULL, &none) < 0 && errno == EINTR) {
        }
    }
    if (blocked) pthread_sigmask(SIG_SETMASK, &old, NULL);
    return n;
}

/* One write() per line, so that lines of several ports or processes appending
 * to one file never interleave. */
int kestrel_trace_append(const char* target, const char* line, size_t length) {
    const int saved = errno;
    const int to_stderr = target[0] == '-' && target[1] == '\0';
    int result = -1;
    int fd = STDERR_FILENO;
    if (to_stderr) {
        const int room = room_on_stderr();
        if (room <= 0) {
            errno = saved;
            return room == 0 ? 1 : -1;
        }
    } else if ((fd = open_file(target)) < 0) {
        errno = saved;
        return -1;
    }
    const ssize_t n = write_quietly(fd, line, length);
    if (n == (ssize_t)length)
        result = 0;
    else if (n >= 0 || errno == EAGAIN)
        result = 1; /* cut or not taken: it would have blocked */
    if (!to_stderr) close(fd);
    errno = saved;
    return result;
}
