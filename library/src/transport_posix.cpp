// The serial port on POSIX: open, line settings, and the two timed byte movers.
// The only file above the arbitrary-rate helper that sees <termios.h>.
#include "transport_serial.h"
#include "uucp_lock.h"

#include "frame_layout.h"
#include "read_deadlines.h"
#include "transport_baud.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace kestrel {
namespace {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int remaining(int64_t deadline) {
    const int64_t left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

struct Rate {
    uint32_t value;
    speed_t code;
};

constexpr Rate standard_rates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Our own table rather than cfsetspeed(rate): glibc also takes the B-constants
// themselves, so a rate of 15 would silently become 38400.
bool standard_code(uint32_t rate, speed_t* code) {
    for (const Rate& r : standard_rates) {
        if (r.value == rate) {
            *code = r.code;
            return true;
        }
    }
    return false;
}

// Byte-transparent 8N1 over the settings the port reported. Software flow
// control goes: the frames are binary and a stray XOFF (0x13) in a reply would
// stop our output for good. Hardware flow control (CRTSCTS) stays as it was.
void make_transparent(termios* t) {
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         INPCK | IUCLC | IMAXBEL | IXON | IXOFF | IXANY);
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
    t->c_cflag |= CS8 | CLOCAL | CREAD;
    // Every wait comes from poll (O_NONBLOCK). VMIN 1 makes an empty line read as
    // EAGAIN; another program may still set VMIN 0, which makes it read as 0.
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

// false with errno set when the device refuses.
bool apply_settings(int fd, uint32_t rate) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    if (rate == 0) { // B0 means hang up, not a rate
        errno = EINVAL;
        return false;
    }
    make_transparent(&t);
    // No separate input speed: an earlier arbitrary rate leaves BOTHER there,
    // which would keep the old input rate.
    t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
    speed_t code{};
    const bool standard = standard_code(rate, &code);
    if (standard && (cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0)) return false;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
    if (!standard) return kestrel_set_any_baud(fd, rate) == 0;
    return true;
}

// The rate the line holds now, from the driver. Where TCGETS2 is missing
// (qemu-user) tcgetattr's standard speed stands in: only a standard rate can
// have been set there.
bool rate_reported(int fd, uint32_t* rate) {
    uint32_t in = 0;
    if (kestrel_get_baud(fd, &in, rate) == 0) return true;
    if (errno != ENOSYS) return false;
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    const speed_t code = cfgetospeed(&t);
    for (const Rate& r : standard_rates) {
        if (r.code == code) {
            *rate = r.value;
            return true;
        }
    }
    *rate = 0;
    return true;
}

// A driver that cannot make the rate may keep the old one and say nothing.
bool rate_held(int fd, uint32_t rate) {
    uint32_t reported = 0;
    if (!rate_reported(fd, &reported)) return false;
    if (kestrel_rate_held(rate, reported)) return true;
    errno = EINVAL;
    return false;
}

// Closes what a failed open holds and leaves error in errno for the caller.
int give_up(int fd, int error, bool exclusive) {
    if (exclusive) ioctl(fd, TIOCNXCL); // only when we set it: a holder's flag stays
    close(fd);
    errno = error;
    return -1;
}

// Descriptors 0, 1 and 2 stay the program's: with one of them closed, open()
// hands out its number and a trace to "-" would then go onto the line.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// A hang-up as the system gives it: EIO from a pty master or USB adapter gone,
// ENXIO or ENODEV from some drivers.
bool hang_up(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

} // namespace

// POSIX in place of the overlapped Win32 transfer; how each situation maps onto
// the read results (errno in brackets):
//   0  count bytes arrived, or at least one byte and then more than 100 ms of
//      silence (the read interval timeout)
//   1  (no POSIX counterpart: there is no completion event to create)
//   2  the descriptor cannot be read: poll() reports POLLNVAL (EBADF), or
//      read() fails with anything but EAGAIN, EINTR or a hang-up (its errno)
//   3  the line hung up: poll() reports POLLHUP or POLLERR and no byte is left
//      (EIO), or read() gives EIO, ENXIO or ENODEV (that)
//   4  1000 ms passed without the read ending (ETIMEDOUT)
//   5  poll() itself failed with anything but EINTR (its errno)
// A read() of 0 without POLLHUP or POLLERR is "nothing yet": another program
// on the same tty may have set VMIN 0. Only poll() waits, and read() runs only
// after poll() reported input, so a descriptor made blocking elsewhere does not
// hang the read either. EINTR resumes the wait with the time that remains.
// Nothing stays pending: bytes that arrive after a give-up stay in the kernel's
// input until the next transaction discards or drains them.
// Of the five timeouts, the read interval (100 ms) is the gap above; the read
// total (1000 + 100 per byte) always outlasts the 1000 ms wait, so it never
// decides; the write total (1000 + 1000 per byte) is port_write's limit.
namespace {

uint8_t timed_read(int fd, uint8_t* buffer, uint32_t count, uint32_t* got, int wait_ms, int gap_ms,
                   bool whole) {
    ReadDeadlines deadlines(now_ms(), wait_ms, gap_ms);
    *got = 0;
    while (*got < count) {
        uint8_t over = 0;
        const int wait = deadlines.next_wait(now_ms(), *got, &over);
        if (wait < 0) return over;
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return 5;
        }
        if (rc == 0) continue;
        if (p.revents & POLLNVAL) {
            errno = EBADF;
            return 2;
        }
        if (!(p.revents & POLLIN)) { // POLLHUP or POLLERR without data
            errno = EIO;
            return 3;
        }
        const ssize_t n = read(fd, buffer + *got, count - *got);
        if (n > 0) {
            *got += static_cast<uint32_t>(n);
            if (whole && whole_frame(buffer, *got)) return 0;
            deadlines.bytes_came(now_ms());
            continue;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return hang_up(errno) ? 3 : 2;
        }
        if (p.revents & (POLLHUP | POLLERR)) {
            errno = EIO;
            return 3;
        }
    }
    return 0;
}

} // namespace

uint8_t serial_read(const Line& line, uint8_t* buffer, uint32_t count, int wait_ms, bool whole,
                    uint32_t* got) {
    return timed_read(static_cast<int>(line.os), buffer, count, got, wait_ms, read_interval_ms,
                      whole);
}

// O_NONBLOCK: read() takes what is there and gives EAGAIN once it is gone.
uint8_t serial_take_waiting(const Line& line, uint32_t* counted) {
    uint8_t scratch[256];
    for (int pieces = 0; pieces < 16; ++pieces) { // a flood is the next call's to drain
        const ssize_t n = read(static_cast<int>(line.os), scratch, sizeof scratch);
        if (n > 0) {
            *counted += not_filler(scratch, static_cast<uint32_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return 1;
        return 0;
    }
    return 0;
}

// TCIFLUSH drops the line discipline's input and what the driver still holds.
uint8_t serial_discard(const Line& line) {
    return tcflush(static_cast<int>(line.os), TCIFLUSH) == 0 ? 0 : 1;
}

// Reads until quiet_ms pass without a byte: what was on its way (a late reply,
// paced at the line's rate) has then all arrived.
uint8_t serial_drain(const Line& line, int quiet_ms, int limit_ms, uint32_t* dropped) {
    const int fd = static_cast<int>(line.os);
    const int64_t deadline = now_ms() + limit_ms;
    uint8_t scratch[256];
    for (;;) {
        const int left = remaining(deadline);
        const int wait = quiet_ms < left ? quiet_ms : left;
        uint32_t got = 0;
        const uint8_t r = timed_read(fd, scratch, sizeof scratch, &got, wait, quiet_ms, false);
        *dropped += not_filler(scratch, got);
        // A read that ended by the gap after its last byte, or got nothing in a
        // whole quiet_ms, saw the quiet.
        if ((r == 0 && got < sizeof scratch) || (r == 4 && got == 0 && wait == quiet_ms)) return 0;
        if (r != 0 && r != 4) return 1;
        if (remaining(deadline) == 0) {
            errno = ENOMSG;
            return 1;
        }
    }
}

// The write limit is 1000 + 1000 * count ms, as the write timeouts give it.
// A short write() is continued: a frame goes out whole or the call fails.
uint8_t serial_write(const Line& line, const uint8_t* bytes, uint32_t count) {
    const int fd = static_cast<int>(line.os);
    const int64_t deadline =
        now_ms() + write_total_ms + static_cast<int64_t>(write_per_byte_ms) * count;
    uint32_t sent = 0;
    while (sent < count) {
        const ssize_t n = write(fd, bytes + sent, count - sent);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return 1;
        const int wait = remaining(deadline);
        if (wait == 0) {
            errno = ETIMEDOUT;
            return 1;
        }
        pollfd p{fd, POLLOUT, 0};
        const int rc = poll(&p, 1, wait);
        if (rc < 0 && errno != EINTR) return 1;
        if (rc > 0 && (p.revents & POLLNVAL)) {
            errno = EBADF;
            return 1;
        }
        if (rc > 0 && (p.revents & (POLLERR | POLLHUP))) {
            errno = EIO;
            return 1;
        }
    }
    return 0;
}

int serial_open(const char* device, uint32_t rate, intptr_t* os) {
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1; // errno from open: ENOENT, EACCES, EBUSY...
    fd = above_standard_streams(fd);
    if (fd < 0) return -1;

    // flock holds against root and other processes; TIOCEXCL only against others.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return give_up(fd, errno, false);
    if (ioctl(fd, TIOCEXCL) != 0) return give_up(fd, errno, false); // ENOTTY
    // Neither holds against minicom, cu or ser2net: they take a lock file.
    if (uucp_lock(fd) != 0) return give_up(fd, errno, true); // EBUSY
    if (!apply_settings(fd, rate) || !rate_held(fd, rate)) {
        const int error = errno;
        uucp_unlock(fd);
        return give_up(fd, error, true);
    }
    *os = fd;
    return 0;
}

int serial_close(intptr_t os) {
    const int fd = static_cast<int>(os);
    // The exclusive flag belongs to the tty, not to our descriptor: it outlives
    // the close while anyone else keeps the device open (a virtual reader's own
    // side, a modem daemon), and would shut out every later non-root open.
    ioctl(fd, TIOCNXCL);
    uucp_unlock(fd);
    // Linux releases the descriptor even when close() reports EINTR.
    return close(fd) == 0 || errno == EINTR ? 0 : -1;
}

// POSIX has no error of its own beside errno.
SavedErrors save_errors() {
    return {errno, 0};
}

void restore_errors(SavedErrors saved) {
    errno = saved.errno_value;
}

void fail_with(int error) {
    errno = error;
}

} // namespace kestrel
