// Who may use the daemon: root, the daemon's own user and the members of the
// socket's group. The socket file's mode says so to the kernel; the daemon
// checks each client again itself, so that a socket left looser (a changed
// mode, a unit with another SocketMode) lets no one else in.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kestreld {

inline constexpr const char* default_group = "kestrel";

struct Peer {
    bool known = false; // SO_PEERCRED answered
    uid_t uid = 0;
    pid_t pid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // SO_PEERGROUPS: the supplementary groups as now
};

Peer peer_of(int fd);
bool allowed(const Peer& peer, gid_t group);

// The group named, or the daemon's own when there is no such group (a
// message says so).
gid_t group_of(const std::string& name);
// The group of the socket file a listening socket is bound to: what the
// kernel lets in, so the one the daemon checks against (under socket
// activation the unit's SocketGroup). fallback when it has no file.
gid_t socket_file_group(int listener, gid_t fallback);

} // namespace kestreld
