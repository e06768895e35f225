// What the network port tests run against: the virtual reader behind its own
// listener or behind the real ser2net, and a scripted TCP peer for what
// neither does. Only loopback addresses, ports picked free at run time, files
// only in a temporary folder of the test's own.
#pragma once

#include "net_listener.h"
#include "virtual_reader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace nettest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

inline const char* const ser2net_program = "/usr/sbin/ser2net";

inline bool have_ser2net() {
    return access(ser2net_program, X_OK) == 0;
}

// A port nobody listens on right now (bound and released again).
inline unsigned free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// True while someone listens on port at host (IPv4 or IPv6 loopback): our own
// bind fails then. No connection is made, so the server sees no client.
inline bool listening(unsigned port, bool v6) {
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = 0;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    const bool busy = rc != 0 && errno == EADDRINUSE;
    close(fd);
    return busy;
}

class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrel-net.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        for (const std::string& f : files_)
            unlink(f.c_str());
        rmdir(path_.c_str());
    }
    // A file in the folder (removed with it).
    std::string file(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// The real ser2net in the foreground, serving device on a raw and an RFC 2217
// port (IPv4 loopback) and a raw one on IPv6 loopback, each with one client
// at most and no character delay.
class Ser2net {
  public:
    // Another program may take a port between our pick and ser2net's bind:
    // then again with other ports.
    explicit Ser2net(const std::string& device) {
        for (int attempt = 0; attempt < 5; ++attempt)
            if (start(device)) return;
        throw std::runtime_error("ser2net did not listen on the ports picked for it");
    }
    ~Ser2net() { kill(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;

    void signal(int s) {
        if (pid_ > 0) ::kill(pid_, s);
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    unsigned raw = 0, rfc2217 = 0, raw6 = 0;

  private:
    bool start(const std::string& device) {
        raw = free_port();
        rfc2217 = free_port();
        raw6 = free_port();
        const std::string config = dir_.file("ser2net.yaml");
        std::ofstream out(config);
        const auto connection = [&](const char* name, const std::string& accepter) {
            out << "connection: &" << name << "\n  accepter: " << accepter
                << "\n  connector: serialdev," << device << ",9600n81,local\n"
                << "  options:\n    chardelay: false\n    max-connections: 1\n";
        };
        connection("raw", "tcp,127.0.0.1," + std::to_string(raw));
        connection("rfc2217", "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(rfc2217));
        connection("raw6", "tcp,ipv6,::1," + std::to_string(raw6));
        out.close();
        const std::string pidfile = dir_.file("ser2net.pid");
        const std::string log = dir_.file("ser2net.log");
        std::vector<std::string> args = {ser2net_program, "-n", "-d", "-c", config, "-P", pidfile};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(&pid_, ser2net_program, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start ser2net");
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!(listening(raw, false) && listening(rfc2217, false) && listening(raw6, true))) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1; // gone already: nothing left to end
                return false;
            }
            if (std::chrono::steady_clock::now() > end) {
                kill();
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    TempDir dir_;
    pid_t pid_ = -1;
};

// A listening socket on a free port of 127.0.0.1; *port is set to it.
inline int listen_loopback(unsigned* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A TCP server on 127.0.0.1 that runs script on its first client, on a thread.
class ScriptedPeer {
  public:
    using Script = std::function<void(int client)>;
    explicit ScriptedPeer(Script script) {
        listen_ = listen_loopback(&port_);
        thread_ = std::thread([this, script] {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            script(c);
            close(c);
        });
    }
    ~ScriptedPeer() {
        wait();
        close(listen_);
    }
    // Until the script has ended (or no client came).
    void wait() {
        if (!thread_.joinable()) return;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
    }
    std::string url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

  private:
    int listen_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
};

// What the client sends within `within` after its last byte, at most until
// `until` bytes came.
inline Bytes read_some(int fd, std::chrono::milliseconds within, size_t until = SIZE_MAX) {
    Bytes got;
    uint8_t buf[512];
    while (got.size() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(within.count())) <= 0) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

inline void send_bytes(int fd, const Bytes& b) {
    (void)!send(fd, b.data(), b.size(), MSG_NOSIGNAL);
}

inline Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

} // namespace nettest
