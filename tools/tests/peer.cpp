/*
 * Plays the reader's end of a serial line on a pseudo-terminal. A thread cuts what the client
 * writes into frames ending in CR, answers probes itself, hands other frames to the test's Answer
 * and then records them with their times under mutex_, where frames(), times() and wait_frames()
 * read them from the test's thread. hang_up() wakes that thread through a pipe and joins it before
 * closing the terminal.
 */
#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace kctl_test {

namespace {

// A whole reply frame as the reader builds it: length field and checksum.
std::string reply(const std::string& status, const std::string& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string r = "~00" + status;
    r += digits[(data.size() >> 4) & 15];
    r += digits[data.size() & 15];
    r += data;
    // The sum leaves out the ~ and keeps its low byte: for status 00 without data, six characters
    // 0 give 6 * 48 = 288 = 0x120, so the frame ends in 20 and CR.
    unsigned sum = 0;
    for (size_t i = 1; i < r.size(); ++i)
        sum += static_cast<unsigned char>(r[i]);
    r += digits[(sum >> 4) & 15];
    r += digits[sum & 15];
    return r + "\r";
}

} // namespace

bool is_probe(const std::string& frame) {
    return frame.size() == 16 && frame.rfind("~0031060000", 0) == 0 && frame[11] == '0' &&
           std::string("123567").find(frame[12]) != std::string::npos;
}

std::string reply_ok() {
    return reply("00", "");
}
std::string reply_data(const std::string& hex8) {
    return reply("00", hex8);
}
std::string reply_no_tag() {
    return reply("01", "");
}

Peer::Peer(Answer answer) : answer_(std::move(answer)) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    // Not in the child kestrelctl: a master held open there would keep the
    // line up after hang_up().
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios t{};
    // Without raw mode the terminal would echo the peer's replies back to it as if the client had
    // sent them.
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
    // The thread must be out of poll and read before their descriptors are closed. A second call,
    // as from the destructor, finds nothing left to join or close.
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
            if (is_probe(frame)) { // the library's own, before a fresh handle's first call
                // The two digits at 11 are a hex count, and the reply carries two zeros for each:
                // 03 gives 000000.
                const std::string r =
                    reply("00", std::string(2 * std::stoul(frame.substr(11, 2), nullptr, 16), '0'));
                (void)!write(master_, r.data(), r.size());
                continue;
            }
            size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = frames_.size();
            }
            // Called without the lock, so an Answer may itself call frames().
            const std::string reply = answer_(frame, index);
            if (!reply.empty()) (void)!write(master_, reply.data(), reply.size());
            {
                // Recorded after the reply is written, so a client can have its answer before
                // frames() shows the frame; wait_frames() bridges that.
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
