// Sockets on Linux for the network ports.
#include "net_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace kestrel::net {
namespace {

// By these numbers a silent peer gets its first probe after 5 s and is given up after about 5 + 3
// * 2 = 11 s; user_timeout_ms bounds how long sent data may stay unacknowledged.
constexpr int keepalive_idle_s = 5;
constexpr int keepalive_interval_s = 2;
constexpr int keepalive_count = 3;
constexpr unsigned user_timeout_ms = 10000;

// The result is ignored, so an option the system refuses does not fail the connection.
void set(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// 0 connected, or errno.
int connect_one(const addrinfo* a, int64_t deadline, int* out) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) return errno;
    set(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepalive_idle_s);
    set(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepalive_interval_s);
    set(fd, IPPROTO_TCP, TCP_KEEPCNT, keepalive_count);
    set(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(user_timeout_ms));
    int error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        error = errno;
        // error keeps EINPROGRESS or EINTR across a continue, so the loop runs until poll reports
        // the socket, poll fails or the deadline passes. An interrupted connect goes on in the
        // background, so it is waited for rather than called again.
        while (error == EINPROGRESS || error == EINTR) {
            const int64_t left = deadline - now_ms();
            if (left <= 0) {
                error = ETIMEDOUT;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            const int rc = poll(&p, 1, static_cast<int>(left));
            if (rc < 0 && errno != EINTR) {
                error = errno;
                break;
            }
            if (rc <= 0) continue;
            // Writable means only that the attempt has ended; SO_ERROR holds its outcome, 0 when
            // connected.
            socklen_t len = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
            break;
        }
    }
    if (error != 0) {
        close(fd);
        return error;
    }
    *out = fd;
    return 0;
}

} // namespace

// Monotonic, so a change of the wall clock does not move a deadline; 2 s and 345678901 ns give
// 2345.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Linux sockets need no set-up; start and stop exist so that callers pair them alike on both
// platforms.
int start() {
    return 0;
}

void stop() {}

int connect_to(const char* host, const char* service, int timeout_ms, Socket* out) {
    // Taken before the lookup, so time spent resolving is deducted from what the addresses share.
    const int64_t deadline = now_ms() + timeout_ms;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) return rc == EAI_SYSTEM ? errno : ENXIO;
    // Returned as it stands if the list is empty; otherwise the caller gets the result of the last
    // address tried.
    int error = ENXIO;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        int fd = -1;
        error = connect_one(a, deadline, &fd);
        if (error == 0) {
            *out = fd;
            break;
        }
        if (error == ETIMEDOUT) break; // the time is spent
    }
    freeaddrinfo(list);
    return error;
}

int close_socket(Socket s) {
    // Linux releases the descriptor even when close is interrupted, so EINTR counts as closed; a
    // second close could hit a descriptor another thread has just been given.
    return close(static_cast<int>(s)) == 0 || errno == EINTR ? 0 : errno;
}

bool same_peer(Socket a, Socket b) {
    sockaddr_storage pa{}, pb{};
    socklen_t la = sizeof pa, lb = sizeof pb;
    if (getpeername(static_cast<int>(a), reinterpret_cast<sockaddr*>(&pa), &la) != 0 ||
        getpeername(static_cast<int>(b), reinterpret_cast<sockaddr*>(&pb), &lb) != 0)
        return false;
    return la == lb && memcmp(&pa, &pb, la) == 0;
}

long send_some(Socket s, const uint8_t* bytes, size_t n) {
    const ssize_t k = send(static_cast<int>(s), bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) return static_cast<long>(k);
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
}

long recv_some(Socket s, uint8_t* buffer, size_t n) {
    const ssize_t k = recv(static_cast<int>(s), buffer, n, MSG_DONTWAIT);
    if (k >= 0) return static_cast<long>(k);
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
}

int wait_for(Socket s, bool write, int ms) {
    pollfd p{static_cast<int>(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int rc = poll(&p, 1, ms);
    if (rc < 0) return -errno;
    return rc > 0 ? 1 : 0;
}

void ack_now(Socket s) {
    set(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, 1);
}

} // namespace kestrel::net
