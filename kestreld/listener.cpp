#include "listener.h"

#include "json_service.h"
#include "kestreld_message.h"

#include <cerrno>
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
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// A client that says nothing for this long is dropped.
constexpr int first_byte_ms = 1000;

void serve_connection(int fd, const Readers& readers, Events& events, uint64_t id,
                      int hold_lease_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, first_byte_ms) <= 0) return;
    uint8_t first = 0;
    if (recv(fd, &first, 1, MSG_PEEK) != 1) return;
    if (first == (kestrel::kestreld_magic & 0xFFu))
        serve_calls(fd, readers, id, hold_lease_ms);
    else
        serve_json(fd, readers, events);
}

} // namespace

int listen_at(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw failure(path, "socket path", ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + ": exists and is not a socket");
        if (answered(addr)) throw std::runtime_error(path + ": another kestreld answers there");
        if (unlink(path.c_str()) != 0) throw failure(path, "cannot remove the old socket", errno);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw failure(path, "socket", errno);
    const mode_t old = umask(0117); // the socket is made 0660
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int error = errno;
    umask(old);
    if (bound != 0) {
        close(fd);
        throw failure(path, "cannot bind", error);
    }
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
    c->thread = std::thread([this, c, id] {
        serve_connection(c->fd, readers_, events_, id, hold_lease_ms_);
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
        close((*it)->fd);
        it = clients_.erase(it);
    }
}

void Clients::stop_all() {
    for (auto& c : clients_)
        shutdown(c->fd, SHUT_RDWR);
    for (auto& c : clients_) {
        c->thread.join();
        close(c->fd);
    }
    clients_.clear();
}

} // namespace kestreld
