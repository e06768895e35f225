// Started as systemd starts it: the listening socket handed over as fd 3
// (LISTEN_FDS, LISTEN_PID), readiness and the watchdog on a NOTIFY_SOCKET of
// the test's own.
#include "daemon_fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

namespace {

// Plays the service manager's part: binds the sockets, starts the daemon with one of them and the
// matching environment, then follows it through its notifications. Both sockets are bound before
// the fork, so the daemon finds them in place from its first moment. The notification helpers take
// messages off the queue in order, so the tests ask for them in the order the daemon sends them.
// Each test reaps the process itself through exit_status.
int unix_socket(int type, const std::string& path) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (type == SOCK_STREAM && listen(fd, 16) != 0) return -1;
    return fd;
}

// kestreld with fd handed over as 3 and the environment systemd gives.
pid_t activate(int fd, const std::string& notify, const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    env.push_back("LISTEN_FDS=1");
    env.push_back("NOTIFY_SOCKET=" + notify);
    // In microseconds: 200 ms, so the 2000 ms the test allows for each keep-alive is ten whole
    // periods.
    env.push_back("WATCHDOG_USEC=200000");
    std::vector<std::string> argv_text{std::getenv("KESTRELD")};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The pointers lead into the strings themselves, so neither argv_text nor env may change from
    // here until execve.
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    // The child's pid is known only after the fork, so the buffer takes its place in envp now and
    // the child fills its own copy, for example "LISTEN_PID=4711". The prefix, ten digits and the
    // final zero need 22 bytes.
    static char listen_pid[32];
    envp.push_back(listen_pid);
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Nothing that allocates between fork and exec.
        snprintf(listen_pid, sizeof listen_pid, "LISTEN_PID=%d", static_cast<int>(getpid()));
        // The descriptor dup2 makes has close-on-exec off, so 3 lives through execve. The statuses
        // 120 and 121 tell a failed start from the daemon's own exit codes, and _exit keeps the
        // parent's buffered output from being written twice.
        if (dup2(fd, 3) != 3) _exit(120);
        execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }
    return pid;
}

// The next datagram on fd ("" after timeout).
std::string datagram(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char b[512];
    const ssize_t k = recv(fd, b, sizeof b, 0);
    return k > 0 ? std::string(b, static_cast<size_t>(k)) : "";
}

// Waits for a datagram that holds text (false after timeout_ms).
bool notified(int fd, const std::string& text, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        // Datagrams without the text are dropped, not kept for a later call. The short wait lets
        // the deadline be checked again, so the total may overrun by about 100 ms.
        if (datagram(fd, 100).find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(ServiceManager, SocketActivationReadinessAndWatchdog) {
    TempDir dir;
    sim::VirtualReader reader;
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    const std::string activated = dir.path() + "/activated.sock";
    const std::string ignored = dir.path() + "/not-made.sock";
    const int listener = unix_socket(SOCK_STREAM, activated);
    const int notify = unix_socket(SOCK_DGRAM, dir.path() + "/notify");
    ASSERT_GE(listener, 0);
    ASSERT_GE(notify, 0);
    const pid_t pid = activate(listener, dir.path() + "/notify",
                               {"--reader", "door=" + reader.path(), "--socket", ignored});
    // From here on failures do not end the test, so the daemon is still stopped and reaped below.
    EXPECT_TRUE(notified(notify, "READY=1", 10000));
    EXPECT_TRUE(notified(notify, "WATCHDOG=1", 2000));
    EXPECT_TRUE(notified(notify, "WATCHDOG=1", 2000)) << "again and again";

    setenv("KESTREL_SOCKET", activated.c_str(), 1);
    setenv("KESTREL_COM1", "kestreld:door", 1);
    const int32_t port = PortOpen(0, 9600);
    EXPECT_GE(port, 0) << std::strerror(errno);
    uint8_t data[4];
    EXPECT_EQ(rd_h4150_block(port, 5, data), 0);
    PortClose(port);
    unsetenv("KESTREL_SOCKET");
    unsetenv("KESTREL_COM1");
    struct stat st {};
    EXPECT_NE(stat(ignored.c_str(), &st), 0) << "--socket is not made when one is handed over";

    kill(pid, SIGTERM);
    // Keep-alives still queued from before are skipped on the way to this message.
    EXPECT_TRUE(notified(notify, "STOPPING=1", 5000));
    EXPECT_EQ(exit_status(pid), 0);
    EXPECT_EQ(stat(activated.c_str(), &st), 0) << "the socket file is systemd's";
    close(listener);
    close(notify);
}

TEST(ServiceManager, AHandOverThatIsNotAListeningSocketStopsTheStart) {
    TempDir dir;
    sim::VirtualReader reader;
    const int file = open((dir.path() + "/plain").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const int notify = unix_socket(SOCK_DGRAM, dir.path() + "/notify");
    const pid_t pid =
        activate(file, dir.path() + "/notify",
                 {"--reader", "door=" + reader.path(), "--socket", dir.path() + "/x.sock"});
    // An exit status of 1 is the daemon's own refusal. Waiting for the end first means a READY=1
    // would already be queued, so a short look at the socket is enough.
    EXPECT_EQ(exit_status(pid), 1);
    EXPECT_EQ(datagram(notify, 100), "") << "not ready";
    close(file);
    close(notify);
}

} // namespace
