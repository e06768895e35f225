/*
 * Makes the daemon's Unix socket and runs one thread for each connected client. The thread peeks
 * at the first byte, looks up who the peer is and, when the peer is allowed, hands the descriptor
 * to the record or the JSON service until that returns. It then shuts the socket down and raises
 * its done flag; joining and closing are left to reap or stop_all. The list of clients has no
 * lock, so start, reap and stop_all belong on one thread.
 */
#include "listener.h"

#include "access.h"
#include "json_service.h"
#include "kestreld_message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestreld {
namespace {

std::runtime_error failure(const std::string& path, const char* what, int error) {
    return std::runtime_error(path + ": " + what + ": " + std::strerror(error));
}

// Another daemon answers at path.
bool answered(const sockaddr_un& addr) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file alone proves nothing: it outlives its daemon, and a connect to it is then
    // refused. Only a listening process makes this succeed.
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// A client that says nothing for this long is dropped.
constexpr int first_byte_ms = 1000;

void serve_connection(int fd, const ReaderSet& readers, Events& events, uint64_t id,
                      int hold_lease_ms, gid_t group) {
    pollfd p{fd, POLLIN, 0};
    // Zero is the timeout and a negative value an error. A client that hangs up also wakes the
    // poll, and the recv below then returns 0.
    if (poll(&p, 1, first_byte_ms) <= 0) return;
    uint8_t first = 0;
    // Peeking leaves the byte in the socket, so the service chosen below reads the message from
    // its start.
    if (recv(fd, &first, 1, MSG_PEEK) != 1) return;
    const Peer peer = peer_of(fd);
    const bool records = first == (kestrel::kestreld_magic & 0xFFu);
    if (!allowed(peer, group)) {
        std::fprintf(stderr,
                     "kestreld: uid %u pid %u refused: not root, not ours, not in group %u\n",
                     static_cast<unsigned>(peer.uid), static_cast<unsigned>(peer.pid),
                     static_cast<unsigned>(group));
        if (records)
            refuse_calls(fd);
        else
            refuse_json(fd);
        return;
    }
    if (records)
        serve_calls(fd, readers, id, hold_lease_ms, peer);
    else
        serve_json(fd, readers, events, peer);
}

// The socket's folder, when missing: 0750 and the socket's group, so that
// only its members reach the socket inside (one level; its parent must exist).
void make_folder(const std::string& path, gid_t group) {
    const size_t slash = path.rfind('/');
    // No folder to make: "k.sock" has no slash and "/k.sock" lies directly in the root.
    if (slash == std::string::npos || slash == 0) return;
    const std::string folder = path.substr(0, slash);
    // Made 0700 first and opened to 0750 only after the chown, so the group the folder is born
    // with never gets in meanwhile. An existing folder keeps its mode and group.
    if (mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST) return;
        throw failure(folder, "cannot make the socket's folder", errno);
    }
    if (chown(folder.c_str(), static_cast<uid_t>(-1), group) != 0)
        std::fprintf(stderr, "kestreld: %s: cannot give the folder to group %u: %s\n",
                     folder.c_str(), static_cast<unsigned>(group), std::strerror(errno));
    chmod(folder.c_str(), 0750);
}

} // namespace

int listen_at(const std::string& path, gid_t group) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps room for the terminating zero, which the memcpy below copies too.
    if (path.size() >= sizeof addr.sun_path) throw failure(path, "socket path", ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st {};
    // lstat does not follow a symbolic link, so a link at path is refused even when it points to a
    // socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + ": exists and is not a socket");
        if (answered(addr)) throw std::runtime_error(path + ": another kestreld answers there");
        if (unlink(path.c_str()) != 0) throw failure(path, "cannot remove the old socket", errno);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw failure(path, "socket", errno);
    make_folder(path, group);
    const mode_t old = umask(0117); // the socket is made 0660
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // Saved at once, since umask and close may change errno before the message is made.
    const int error = errno;
    umask(old);
    if (bound != 0) {
        close(fd);
        throw failure(path, "cannot bind", error);
    }
    if (chown(path.c_str(), static_cast<uid_t>(-1), group) != 0)
        std::fprintf(stderr, "kestreld: %s: cannot give the socket to group %u (%s): it keeps %u\n",
                     path.c_str(), static_cast<unsigned>(group), std::strerror(errno),
                     static_cast<unsigned>(getegid()));
    if (listen(fd, 64) != 0) {
        const int e = errno;
        close(fd);
        unlink(path.c_str());
        throw failure(path, "cannot listen", e);
    }
    return fd;
}

void Clients::start(int fd) {
    auto client = std::make_unique<Client>();
    client->fd = fd;
    Client* c = client.get();
    const uint64_t id = next_id_++;
    // The thread gets the plain pointer: the Client stays at its address when the unique_ptr moves
    // into the list, and it is freed only after the join.
    c->thread = std::thread([this, c, id] {
        serve_connection(c->fd, readers_, events_, id, hold_lease_ms_, group_);
        shutdown(c->fd, SHUT_RDWR); // the client hears the end now; the close comes at reap
        c->done = true;
    });
    clients_.push_back(std::move(client));
}

void Clients::reap() {
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (!(*it)->done) {
            ++it;
            continue;
        }
        (*it)->thread.join();
        // Closed only after the join; earlier, the number could go to a new connection while the
        // old thread still used it.
        close((*it)->fd);
        it = clients_.erase(it);
    }
}

void Clients::stop_all() {
    // Two passes: every client is woken first, so the joins below wait for threads that are all
    // ending at the same time.
    for (auto& c : clients_)
        shutdown(c->fd, SHUT_RDWR);
    for (auto& c : clients_) {
        c->thread.join();
        close(c->fd);
    }
    clients_.clear();
}

} // namespace kestreld
