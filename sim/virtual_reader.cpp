#include "virtual_reader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace sim {

using Clock = std::chrono::steady_clock;

namespace {

std::string printable(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '<') {
            out += static_cast<char>(c);
        } else {
            out += '<';
            out += digits[c >> 4];
            out += digits[c & 15];
            out += '>';
        }
    }
    return out;
}

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("virtual reader: ") + what + ": " + std::strerror(errno));
}

} // namespace

VirtualReader::VirtualReader(Options options)
    : options_(std::move(options)), model_(options_.model) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name))
        fail("pty set-up");
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("open slave");
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) fail("eventfd");
    if (!options_.log_path.empty()) {
        log_ = std::fopen(options_.log_path.c_str(), "w");
        if (log_ == nullptr) fail("open log");
        std::setvbuf(log_, nullptr, _IOLBF, 0);
    }
    thread_ = std::thread([this] { run(); });
}

VirtualReader::~VirtualReader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close_sides();
    close(wake_);
    if (log_ != nullptr) std::fclose(log_);
}

void VirtualReader::set_faults(std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
    frame_count_ = 0;
}

std::vector<std::string> VirtualReader::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

std::string VirtualReader::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void VirtualReader::clear_record() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    received_.clear();
}

bool VirtualReader::wait_frames(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return frame_arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

void VirtualReader::vanish() {
    std::unique_lock lock(mutex_);
    vanish_requested_ = true;
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    frame_arrived_.wait(lock, [&] { return master_ < 0 || stopping_; });
}

void VirtualReader::close_sides() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
}

bool VirtualReader::pause(Clock::time_point until) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || vanish_requested_) return false;
        }
        // Nanoseconds and ppoll: whole milliseconds would end a pause up to 1 ms
        // early, eleven characters at 115200 baud. A paced line also spins its
        // last 200 us, since waking from a sleep can take longer than a character.
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        const long spin = options_.pace_baud ? 200'000 : 0;
        if (left <= spin) continue;
        const long sleep = left - spin;
        const timespec ts{static_cast<time_t>(sleep / 1'000'000'000), sleep % 1'000'000'000};
        pollfd p{wake_, POLLIN, 0};
        ppoll(&p, 1, &ts, nullptr);
    }
}

std::chrono::nanoseconds VirtualReader::character_time() const {
    // Ten bits a character: start, eight data bits, stop.
    return std::chrono::nanoseconds(options_.pace_baud ? 10'000'000'000LL / options_.pace_baud : 0);
}

void VirtualReader::log(const char* mark, const std::string& bytes) {
    if (log_ != nullptr) std::fprintf(log_, "%s %s\n", mark, printable(bytes).c_str());
}

void VirtualReader::run() {
    AsciiFramer ascii;
    BinaryFramer binary;
    Clock::time_point frame_began{};
    bool in_frame = false;

    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            if (vanish_requested_ && master_ >= 0) {
                close_sides();
                frame_arrived_.notify_all();
            }
        }
        pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, POLLIN, 0}};
        const nfds_t count = master_ >= 0 ? 2 : 1;
        if (poll(fds, count, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            (void)!read(wake_, &v, sizeof v);
        }
        if (count < 2 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        unsigned char buf[512];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            // EIO: no slave open (cannot happen while we hold ours); back off.
            if (n < 0 && errno != EAGAIN && errno != EINTR) pause(Clock::now() + std::chrono::milliseconds(10));
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            received_.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (!in_frame) {
                frame_began = Clock::now();
                in_frame = true;
            }
            std::optional<std::string> frame;
            if (options_.protocol == Protocol::ascii) {
                frame = ascii.feed(buf[i]);
            } else if (auto f = binary.feed(buf[i])) {
                frame = std::string(f->begin(), f->end());
            }
            if (frame) {
                in_frame = false;
                handle(*frame, frame_began);
            }
        }
    }
}

std::string VirtualReader::reply_to(const std::string& frame) {
    if (options_.protocol == Protocol::ascii) {
        const auto cmd = parse_ascii(frame);
        const Reply r = cmd ? model_.ascii(*cmd) : Reply{bad_length, {}};
        return build_ascii_reply(r.status, r.data);
    }
    const std::vector<uint8_t> bytes(frame.begin(), frame.end());
    const auto cmd = parse_binary(bytes);
    const Reply r = cmd ? model_.binary(*cmd) : Reply{bad_length, {}};
    const auto reply = build_binary_reply(r.status, r.data);
    return std::string(reply.begin(), reply.end());
}

void VirtualReader::handle(const std::string& frame, Clock::time_point began) {
    std::optional<Fault> fault;
    std::string reply;
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        ++frame_count_;
        for (const Fault& f : faults_) {
            if (f.on == 0 || f.on == frame_count_) {
                fault = f;
                break;
            }
        }
        reply = reply_to(frame);
        frame_arrived_.notify_all();
    }
    log(">>", frame);

    const auto char_time = character_time();
    if (options_.pace_baud && !pause(began + char_time * frame.size())) return;

    if (fault) reply = apply_fault(*fault, reply);
    if (!fault || !fault->silent) {
        if (fault && fault->delay_ms > 0 &&
            !pause(Clock::now() + std::chrono::milliseconds(fault->delay_ms)))
            return;
        send(reply, fault ? &*fault : nullptr);
    }
    if (fault && fault->hangup) {
        std::lock_guard lock(mutex_);
        vanish_requested_ = true;
    }
}

void VirtualReader::send(const std::string& bytes, const Fault* fault) {
    const int gap = fault ? fault->gap_ms : 0;
    const auto char_time = character_time();
    const bool one_by_one = gap > 0 || options_.pace_baud > 0;
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (one_by_one && sent > 0 && gap > 0 &&
            !pause(Clock::now() + std::chrono::milliseconds(gap)))
            return;
        if (options_.pace_baud && !pause(start + char_time * (sent + 1))) return;
        const size_t chunk = one_by_one ? 1 : bytes.size() - sent;
        const ssize_t n = write(master_, bytes.data() + sent, chunk);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        // The line is full when nobody reads the replies: wait for room, but
        // never past a stop or a vanish, or the destructor's join would hang.
        pollfd p[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        poll(p, 2, 50);
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || vanish_requested_) break;
        }
    }
    log("<<", bytes.substr(0, sent));
}

} // namespace sim
