#include "service_manager.h"

#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

namespace kestreld {

int activated_socket() {
    const int n = sd_listen_fds(1);
    if (n == 0) return -1;
    if (n < 0) throw std::runtime_error("the sockets systemd handed over cannot be read");
    if (n > 1)
        throw std::runtime_error("systemd handed over " + std::to_string(n) +
                                 " sockets; kestreld takes one");
    const int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0)
        throw std::runtime_error("the socket systemd handed over is not a listening Unix stream "
                                 "socket");
    return fd;
}

void notify_ready() {
    sd_notify(0, "READY=1");
}

void notify_stopping() {
    sd_notify(0, "STOPPING=1");
}

Watchdog::Watchdog() : last_(std::chrono::steady_clock::now()) {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) interval_ = std::chrono::microseconds(usec / 2);
}

int Watchdog::due_in_ms() const {
    if (interval_.count() == 0) return 1000;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        last_ + interval_ - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1000));
}

void Watchdog::ping_if_due() {
    if (interval_.count() == 0 || std::chrono::steady_clock::now() < last_ + interval_) return;
    last_ = std::chrono::steady_clock::now();
    sd_notify(0, "WATCHDOG=1");
}

} // namespace kestreld
