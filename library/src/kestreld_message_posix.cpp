/*
 * Moves fixed-size records whole over a stream socket. record_send and record_receive each hand
 * one send or recv attempt to move_all, which repeats it until the full size is across and calls
 * await when the socket would block. One deadline covers the record, so a peer that trickles bytes
 * cannot stretch the timeout.
 */
#include "kestreld_message.h"

#include "net_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

namespace kestrel {
namespace {

using net::now_ms;

// Waits until fd is ready for events or the deadline (-1: none) passes.
int await(int fd, short events, int64_t deadline) {
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - now_ms();
            if (left <= 0) return ETIMEDOUT;
            wait = static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, wait);
        // A hang-up or socket error also makes poll return above 0; the next send or recv then
        // reports it.
        if (rc > 0) return 0;
        if (rc < 0 && errno != EINTR) return errno;
    }
}

// A failure after some bytes have moved leaves the stream inside a record: done is not reported,
// so the caller cannot resume there.
template <class Move> int move_all(int fd, uint32_t size, int timeout_ms, short events, Move move) {
    const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    uint32_t done = 0;
    while (done < size) {
        const ssize_t k = move(done);
        if (k > 0) {
            done += static_cast<uint32_t>(k);
            continue;
        }
        if (k == 0) return EPIPE;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno == ECONNRESET ? EPIPE : errno;
        const int rc = await(fd, events, deadline);
        if (rc != 0) return rc;
    }
    return 0;
}

} // namespace

int record_send(int fd, const void* record, uint32_t size, int timeout_ms) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    return move_all(fd, size, timeout_ms, POLLOUT, [&](uint32_t done) {
        return send(fd, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

int record_receive(int fd, void* record, uint32_t size, int timeout_ms) {
    auto* bytes = static_cast<uint8_t*>(record);
    return move_all(fd, size, timeout_ms, POLLIN, [&](uint32_t done) {
        return recv(fd, bytes + done, size - done, MSG_DONTWAIT);
    });
}

} // namespace kestrel
