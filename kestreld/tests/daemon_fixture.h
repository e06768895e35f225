// kestreld as a child process in front of a virtual reader on a pty, and a
// second virtual reader opened directly, to compare the two byte for byte.
// The library reaches the daemon as COM1 (held) and COM2 (shared); COM3 is
// the direct reader.
#pragma once

#include "kestrel.h"
#include "reader_fixture.h"
#include "virtual_reader.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;

// A folder of the test's own, removed with what is in it.
class TempDir {
  public:
    TempDir() {
        std::string pattern = "/tmp/kestreld-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        const std::string command = "rm -rf -- '" + path_ + "'";
        if (path_.rfind("/tmp/kestreld-test-", 0) == 0) std::system(command.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

inline bool can_connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// kestreld with these arguments; stopped with SIGTERM at the end.
class Daemon {
  public:
    // Its standard error to err_path when one is given. It dies with the test
    // (PR_SET_PDEATHSIG), so a test that crashes leaves no daemon behind.
    explicit Daemon(std::vector<std::string> args, const std::string& err_path = "") {
        const char* program = std::getenv("KESTRELD");
        if (program == nullptr) std::abort();
        // No UUCP lock files in the system's folder for the daemon's lines (nor
        // for the test's own, which share this environment).
        setenv("KESTREL_LOCK_DIR", "", 1);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) { // nothing that allocates until exec
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(125);
            if (!err_path.empty()) {
                const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || dup2(fd, 2) != 2) _exit(126);
            }
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }
    }
    ~Daemon() { stop(); }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The exit status, once it ended (SIGTERM first when it still runs).
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Waits until the daemon answers at path (false after 10 s).
inline bool wait_for_socket(const std::string& path) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!can_connect(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class DaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (sim::VirtualReader* r : {&via, &direct})
            r->with_model([](sim::ReaderModel& m) { m.rf = true; });
        socket_path = dir.path() + "/kestreld.sock";
        std::vector<std::string> args{"--reader", "door=" + via.path(), "--socket", socket_path,
                                      "--foreground"};
        args.insert(args.end(), more_args.begin(), more_args.end());
        daemon = std::make_unique<Daemon>(args, err_path);
        ASSERT_TRUE(wait_for_socket(socket_path)) << "kestreld did not come up";
        setenv("KESTREL_SOCKET", socket_path.c_str(), 1);
        setenv("KESTREL_COM1", "kestreld:door", 1);
        setenv("KESTREL_COM2", "kestreld:door?shared", 1);
        setenv("KESTREL_COM3", direct.path().c_str(), 1);
    }
    void TearDown() override {
        daemon.reset();
        for (const char* name : {"KESTREL_SOCKET", "KESTREL_COM1", "KESTREL_COM2", "KESTREL_COM3"})
            unsetenv(name);
    }

    std::vector<std::string> more_args; // for the daemon, set before SetUp
    std::string err_path;               // its standard error, when set before SetUp
    sim::VirtualReader via;             // behind the daemon
    sim::VirtualReader direct;          // opened by the test itself
    TempDir dir;
    std::string socket_path;
    std::unique_ptr<Daemon> daemon;
};

// Runs f in a child process; its exit status (f's result) once it ends.
template <class F> pid_t in_child(F f) {
    const pid_t pid = fork();
    if (pid == 0) _exit(f());
    return pid;
}

inline int exit_status(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A JSON client subscribed to every reader's events: its fd, or -1.
inline int subscribe(const std::string& socket_path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    const std::string watch = "{\"class\":\"watch\"}\n";
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, watch.data(), watch.size(), MSG_NOSIGNAL) != ssize_t(watch.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// The next event line of the daemon on fd (null after timeout).
inline nlohmann::json next_event(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            const auto j = nlohmann::json::parse(buffer.substr(0, nl), nullptr, false);
            buffer.erase(0, nl + 1);
            if (j.is_object() && j.value("class", "") == "event") return j;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return nlohmann::json();
        char b[4096];
        const ssize_t k = recv(fd, b, sizeof b, 0);
        if (k <= 0) return nlohmann::json();
        buffer.append(b, static_cast<size_t>(k));
    }
}

// What a file (a daemon's log) holds now.
inline std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until the file holds text (false after 10 s).
inline bool appears(const std::string& path, const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (contents(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}
