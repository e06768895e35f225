// The daemon's Unix stream socket and the clients connected to it, each on a
// thread of its own so that a client waiting for a reader never stops another.
#pragma once

#include "call_service.h"
#include "events.h"

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

namespace kestreld {

// Binds and listens at path, mode 0660 and the group given (its folder made
// 0750 with that group when missing). A socket file left by a daemon that
// is gone is replaced; one where a daemon still answers, or a file that is not
// a socket, is refused. Throws std::runtime_error with the reason.
int listen_at(const std::string& path, gid_t group);

class Clients {
  public:
    // group: the members of this group may connect, besides root and the
    // daemon's own user.
    Clients(const ReaderSet& readers, Events& events, int hold_lease_ms, gid_t group)
        : readers_(readers), events_(events), hold_lease_ms_(hold_lease_ms), group_(group) {}
    ~Clients() { stop_all(); }
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;

    // Serves the connected socket fd (and closes it when done): the library's
    // records, or JSON lines, told apart by the first byte the client sends.
    void start(int fd);
    // Joins the clients that are done.
    void reap();
    // Hangs up on every client and waits for their threads.
    void stop_all();

  private:
    struct Client {
        int fd;
        std::atomic<bool> done{false};
        std::thread thread;
    };
    const ReaderSet& readers_;
    Events& events_;
    int hold_lease_ms_;
    gid_t group_;
    std::list<std::unique_ptr<Client>> clients_;
    uint64_t next_id_ = 1;
};

} // namespace kestreld
