#include "reader.h"

#include "kestrel.h"
#include "transport.h"

#include <cerrno>
#include <sys/socket.h>

namespace kestreld {

Reader::Reader(ReaderConfig config, uint8_t com)
    : config_(std::move(config)), com_(com), port_(KESTREL_NO_PORT) {}

Reader::~Reader() {
    if (port_ != KESTREL_NO_PORT) PortClose(port_);
}

int Reader::open() {
    errno = 0;
    port_ = kestrel::port_open_device(config_.device.c_str(), config_.rate, com_);
    if (port_ != KESTREL_NO_PORT) return 0;
    return errno != 0 ? errno : EIO;
}

// Waits until ready() holds, then runs take(), both under the lock: 0,
// EBUSY when the deadline came first, or EPIPE once a reload retired it.
template <class Ready, class Take>
int Reader::wait(Clock::time_point deadline, Ready ready, Take take) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_until(lock, deadline, [&] { return retired_ || ready(); })) return EBUSY;
    if (retired_) return EPIPE;
    take();
    return 0;
}

bool Reader::free_for(uint64_t client) const {
    return (holder_ == 0 || holder_ == client) && (caller_ == 0 || caller_ == client);
}

int Reader::admit(uint64_t client, Clock::time_point deadline, int fd) {
    return wait(
        deadline, [&] { return holder_ == 0 || holder_ == client; },
        [&] { clients_[client] = fd; });
}

int Reader::hold(uint64_t client, Clock::time_point deadline, int fd) {
    return wait(
        deadline, [&] { return free_for(client); },
        [&] {
            holder_ = client;
            holder_fd_ = fd;
            clients_[client] = fd;
        });
}

bool Reader::release_holder() {
    {
        std::lock_guard lock(mutex_);
        if (holder_ == 0) return false;
        // Free from now on (a call under way still ends); the fd stays open
        // until the holder's thread is done with it.
        shutdown(holder_fd_, SHUT_RDWR);
        holder_ = 0;
        holder_fd_ = -1;
    }
    changed_.notify_all();
    return true;
}

int Reader::begin(uint64_t client, Clock::time_point deadline) {
    return wait(
        deadline, [&] { return free_for(client); },
        [&] {
            caller_ = client;
            ++depth_;
        });
}

void Reader::end(uint64_t client) {
    {
        std::lock_guard lock(mutex_);
        if (caller_ != client || depth_ == 0) return;
        if (--depth_ > 0) return;
        caller_ = 0;
    }
    changed_.notify_all();
}

bool Reader::held() {
    std::lock_guard lock(mutex_);
    return holder_ != 0;
}

void Reader::release(uint64_t client) {
    {
        std::lock_guard lock(mutex_);
        if (holder_ == client) {
            holder_ = 0;
            holder_fd_ = -1;
        }
        if (caller_ == client) {
            caller_ = 0;
            depth_ = 0;
        }
        clients_.erase(client);
    }
    changed_.notify_all();
}

bool line_gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == ECONNRESET ||
           error == EPIPE;
}

uint16_t Reader::transact(const kestrel::Exchange& x, int* error) {
    return call([&x](int32_t port) { return kestrel::transact(port, x); }, error);
}

uint16_t Reader::call(const std::function<uint16_t(int32_t)>& f, int* error) {
    if (port_ == KESTREL_NO_PORT) {
        *error = ENODEV;
        return 1;
    }
    errno = 0;
    const uint16_t result = f(port_);
    *error = result != 0 ? errno : 0;
    if (result != 0 && line_gone(*error)) mark_lost(*error);
    return result;
}

// Only a caller inside a call gets here: no other transaction runs meanwhile.
void Reader::mark_lost(int error) {
    {
        std::lock_guard lock(mutex_);
        if (lost_) return;
        lost_ = true;
        PortClose(port_);
        port_ = KESTREL_NO_PORT;
    }
    if (listener_.lost) listener_.lost(error);
}

bool Reader::lost() {
    std::lock_guard lock(mutex_);
    return lost_;
}

void Reader::reopen() {
    constexpr uint64_t reopener = ~uint64_t{0};
    {
        std::lock_guard lock(mutex_);
        if (!lost_ || retired_ || caller_ != 0) return;
        caller_ = reopener; // no call starts while the device opens
    }
    const int rc = open();
    {
        std::lock_guard lock(mutex_);
        caller_ = 0;
        if (rc == 0) lost_ = false;
    }
    changed_.notify_all();
    if (rc == 0 && listener_.back) listener_.back();
}

int Reader::open_or_lost() {
    const int rc = open();
    if (rc != 0) {
        std::lock_guard lock(mutex_);
        lost_ = true;
    }
    return rc;
}

void Reader::retire() {
    std::unique_lock lock(mutex_);
    retired_ = true;
    for (const auto& [client, fd] : clients_)
        shutdown(fd, SHUT_RDWR);
    holder_ = 0;
    holder_fd_ = -1;
    // A call (or a reopen) under way ends at the reader, so the line is
    // left in step; the watch was stopped before.
    changed_.notify_all(); // who waits for it gives up
    changed_.wait(lock, [this] { return caller_ == 0; });
    if (port_ != KESTREL_NO_PORT) PortClose(port_);
    port_ = KESTREL_NO_PORT;
}

} // namespace kestreld
