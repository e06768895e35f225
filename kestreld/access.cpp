/*
 * Reads who is at the other end of a Unix socket and decides whether they may pass. peer_of fills
 * a Peer, which allowed judges against one group id; that id comes from group_of, by name, or from
 * socket_file_group, by the path a listening socket is bound to. A failed lookup gives an unknown
 * Peer or a fallback group, not an error.
 */
#include "access.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestreld {

Peer peer_of(int fd) {
    Peer p;
    ucred c{};
    socklen_t size = sizeof c;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &size) != 0) return p;
    p.known = true;
    p.uid = c.uid;
    p.pid = c.pid;
    p.gid = c.gid;
    // SO_PEERCRED's gid is only the primary group, and as of connect.
    std::vector<gid_t> groups(32);
    // A list too long gives ERANGE with the size needed: 40 groups against room for 32 set bytes
    // to 160, so the vector grows to 40 and asks again.
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size()) {
            groups.clear();
            break;
        }
        groups.resize(bytes / sizeof(gid_t));
    }
    p.groups = std::move(groups);
    return p;
}

bool allowed(const Peer& peer, gid_t group) {
    // An unknown Peer still has uid 0, so this test must come before the one for root.
    if (!peer.known) return false;
    if (peer.uid == 0 || peer.uid == geteuid()) return true;
    return peer.gid == group ||
           std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

gid_t group_of(const std::string& name) {
    std::vector<char> buffer(4096);
    group g{};
    group* found = nullptr;
    // ERANGE means the entry, with its member list, did not fit the buffer.
    while (getgrnam_r(name.c_str(), &g, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found != nullptr) return found->gr_gid;
    const gid_t own = getegid();
    std::fprintf(stderr, "kestreld: no group %s: the socket is for the daemon's own group (%u)\n",
                 name.c_str(), static_cast<unsigned>(own));
    return own;
}

gid_t socket_file_group(int listener, gid_t fallback) {
    sockaddr_un addr{};
    socklen_t size = sizeof addr;
    // A path that starts with a zero byte is an unnamed or abstract socket, which has no file to
    // ask.
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0 ||
        addr.sun_family != AF_UNIX || addr.sun_path[0] == '\0')
        return fallback;
    struct stat st {};
    if (stat(addr.sun_path, &st) != 0) return fallback;
    return st.st_gid;
}

} // namespace kestreld
