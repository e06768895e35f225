// The library as a client of kestreld: the same calls as on a direct port,
// each exchange carried to the daemon as one record and answered with one.
#include "transport_kestreld.h"

#include "kestreld_message.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace kestrel {
namespace {

// What the handle keeps between calls, in its state bytes.
struct ClientState {
    uint32_t sequence; // of the last request sent
    uint8_t shared;
    uint8_t depth; // of nested begins
};
static_assert(sizeof(ClientState) <= KESTREL_PORT_STATE_SIZE);

ClientState state_of(const Line& line) {
    ClientState s{};
    memcpy(&s, line.state, sizeof s);
    return s;
}

void keep(const Line& line, const ClientState& s) {
    memcpy(line.state, &s, sizeof s);
}

Request request(RecordType type, uint32_t sequence) {
    Request r;
    memset(&r, 0, sizeof r);
    r.magic = kestreld_magic;
    r.sequence = sequence;
    r.type = type;
    return r;
}

// Sends r and waits for its reply, dropping any late one of an earlier
// request. 0, or the errno of the socket.
int round_trip(int fd, const Request& r, Reply* reply, int timeout_ms) {
    int rc = record_send(fd, &r, sizeof r, timeout_ms);
    while (rc == 0) {
        rc = record_receive(fd, reply, sizeof *reply, timeout_ms);
        if (rc != 0) break;
        if (reply->magic != kestreld_magic) return EPROTO;
        if (reply->sequence == r.sequence) return 0;
    }
    return rc;
}

// Root or the socket file's owner: the daemon that made it. Anyone else could
// be listening there for the passwords a client sends.
int check_peer(int fd, const char* path) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return errno;
    struct stat st {};
    if (stat(path, &st) != 0) return errno;
    return peer.uid == 0 || peer.uid == st.st_uid ? 0 : EPERM;
}

// A daemon that does not accept (stopped, or its backlog full) is waited for
// no longer than an open is.
int connect_within(int fd, const sockaddr_un& addr, int timeout_ms) {
    constexpr int retry_ms = 10;
    for (int waited = 0;; waited += retry_ms) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return errno;
        if (waited >= timeout_ms) return ETIMEDOUT;
        const timespec pause{0, retry_ms * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

int connect_to_daemon(const char* path, int* out) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = strlen(path);
    if (len == 0) return ENOENT;
    if (len >= sizeof addr.sun_path) return ENAMETOOLONG;
    memcpy(addr.sun_path, path, len + 1);
    // Non-blocking: every move on it is bounded by poll (kestreld_message_posix.cpp).
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int rc = connect_within(fd, addr, kestreld_open_ms);
    if (rc == 0) rc = check_peer(fd, path);
    if (rc != 0) {
        close(fd);
        return rc;
    }
    *out = fd;
    return 0;
}

// A result of 1 with errno.
uint16_t failed(int error) {
    errno = error;
    return 1;
}

// A begin or end record on a shared line (a held line is the client's anyway).
uint16_t bracket(const Line& line, RecordType type) {
    ClientState s = state_of(line);
    if (s.shared == 0) return 0;
    const int saved = errno;
    Reply reply;
    const int rc = round_trip(static_cast<int>(line.os), request(type, ++s.sequence), &reply,
                              kestreld_call_ms);
    keep(line, s);
    if (rc != 0) return failed(rc);
    if (reply.result != 0) return failed(reply.error);
    errno = saved;
    return 0;
}

} // namespace

int kestreld_open(const PortUrl& url, uint32_t rate, intptr_t* os,
                  unsigned char state[KESTREL_PORT_STATE_SIZE]) {
    const char* path = getenv("KESTREL_SOCKET");
    if (path == nullptr || path[0] == '\0') path = kestreld_default_socket;
    int fd = -1;
    int rc = connect_to_daemon(path, &fd);
    if (rc == 0) {
        Request r = request(RecordType::open, 1);
        r.flags = url.shared ? open_shared : 0;
        r.rate = rate;
        memcpy(r.name, url.host, strnlen(url.host, max_reader_name));
        Reply reply;
        rc = round_trip(fd, r, &reply, kestreld_open_ms);
        if (rc == 0 && reply.result != 0) rc = reply.error != 0 ? reply.error : EPROTO;
        if (rc != 0) close(fd);
    }
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    const ClientState s{1, static_cast<uint8_t>(url.shared ? 1 : 0), 0};
    memcpy(state, &s, sizeof s);
    *os = fd;
    return 0;
}

int kestreld_close(const Line& line) {
    if (close(static_cast<int>(line.os)) == 0) return 0;
    return -1;
}

uint16_t kestreld_transact(const Line& line, const Exchange& x) {
    if (x.sent_count > max_frame_data || x.back_count > max_reply_data) return failed(EINVAL);
    const int saved = errno; // left alone on success, as on any line
    ClientState s = state_of(line);
    Request r = request(RecordType::call, ++s.sequence);
    r.command = x.command;
    r.status = static_cast<uint8_t>(x.status_report);
    r.n = x.sent_count;
    r.m = x.back_count;
    if (x.sent_count > 0 && x.sent != nullptr) memcpy(r.data, x.sent, x.sent_count);
    const bool keeps = x.back_count > 0 && x.back != nullptr;
    if (keeps) memcpy(r.dest, x.back, x.back_count);
    Reply reply;
    const int rc = round_trip(static_cast<int>(line.os), r, &reply, kestreld_call_ms);
    keep(line, s);
    if (rc != 0) return failed(rc);
    if (keeps) memcpy(x.back, reply.dest, x.back_count);
    errno = reply.result != 0 ? reply.error : saved;
    return reply.result;
}

uint16_t kestreld_begin(const Line& line) {
    ClientState s = state_of(line);
    if (s.depth++ == 0 && s.shared != 0) {
        keep(line, s);
        const uint16_t rc = bracket(line, RecordType::begin);
        if (rc != 0) {
            s = state_of(line);
            s.depth = 0;
            keep(line, s);
        }
        return rc;
    }
    keep(line, s);
    return 0;
}

uint16_t kestreld_end(const Line& line) {
    ClientState s = state_of(line);
    if (s.depth == 0) return 0;
    --s.depth;
    keep(line, s);
    return s.depth == 0 ? bracket(line, RecordType::end) : 0;
}

} // namespace kestrel
