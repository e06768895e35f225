#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace kctl_test {

std::string reply_ok() {
    return "~00000000\r";
}
std::string reply_data(const std::string& hex8) {
    return "~000004" + hex8 + "00\r";
}
std::string reply_no_tag() {
    return "~00010400000000"
           "00\r";
}

Peer::Peer(Answer answer) : answer_(std::move(answer)) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    // Not in the child kestrelctl: a master held open there would keep the
    // line up after hang_up().
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    path_ = name;
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { run(); });
}

Peer::~Peer() {
    hang_up();
    for (const int fd : {wake_[0], wake_[1]})
        if (fd >= 0) close(fd);
}

void Peer::hang_up() {
    if (wake_[1] >= 0) {
        const char stop = 1;
        (void)!write(wake_[1], &stop, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&master_, &slave_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void Peer::run() {
    std::string pending;
    while (true) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        char buf[256];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t cr; (cr = pending.find('\r')) != std::string::npos;) {
            const std::string frame = pending.substr(0, cr + 1);
            pending.erase(0, cr + 1);
            size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = frames_.size();
            }
            const std::string reply = answer_(frame, index);
            if (!reply.empty()) (void)!write(master_, reply.data(), reply.size());
            {
                std::lock_guard lock(mutex_);
                frames_.push_back(frame);
                times_.push_back(std::chrono::steady_clock::now());
            }
            arrived_.notify_all();
        }
    }
}

std::vector<std::string> Peer::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::vector<std::chrono::steady_clock::time_point> Peer::times() const {
    std::lock_guard lock(mutex_);
    return times_;
}

bool Peer::wait_frames(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

} // namespace kctl_test
