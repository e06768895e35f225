// A pseudo-terminal of the test's own: the slave's path is what kestrelctl
// opens, the master is where the test sees what was sent.
#pragma once

#include <poll.h>
#include <pty.h>
#include <string>
#include <unistd.h>

namespace kctl_test {

struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        char name[256] = {};
        openpty(&master, &slave, name, nullptr, nullptr);
        path = name;
    }
    ~Pty() {
        close(slave);
        close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    // What reached the master side so far, without waiting.
    std::string sent() const {
        std::string got;
        char buf[256];
        pollfd p{master, POLLIN, 0};
        while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

} // namespace kctl_test
