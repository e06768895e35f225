/*
 * Opens loopback listeners for IPv4 and IPv6 on one port and serves them from a single thread,
 * whose poll loop also watches the client and device of at most one session. The constructor
 * starts that thread last, when the descriptors it polls exist; the destructor wakes it and joins
 * it before closing them. The session and the budget for refusal notes are locals of the loop, so
 * they need no lock. Telnet and queueing are left to NetSession: the loop hands it poll results
 * and drops it once it reports its end.
 */
#include "net_listener.h"

#include "net_session.h"
#include "virtual_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace sim {
namespace {

// Takes the reason from errno, so a caller that cleans up first has to put errno back.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("listener: ") + what + ": " + std::strerror(errno));
}

const char* const refusal = "Port already in use\r\n";

int open_device(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // Raw mode keeps the tty layer from echoing, translating CR or acting on control bytes. Each
    // client starts at 9600, whatever rate the one before it set.
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

} // namespace

ListenAt parse_listen(const std::string& text) {
    ListenAt where;
    const size_t colon = text.find(':');
    const std::string mode = text.substr(0, colon);
    if (colon == std::string::npos || (mode != "tcp" && mode != "rfc2217"))
        throw std::invalid_argument("--listen takes tcp:PORT or rfc2217:PORT, not " + text);
    where.mode = mode == "tcp" ? NetMode::tcp : NetMode::rfc2217;
    const std::string port = text.substr(colon + 1);
    char* end = nullptr;
    const unsigned long n = std::strtoul(port.c_str(), &end, 10);
    // An empty port would pass the end check, and strtoul accepts a sign, so both are refused by
    // hand. "80x" stops at the x and is refused; a number too large for strtoul comes back as its
    // maximum and fails the range check.
    if (port.empty() || *end != '\0' || port[0] == '-' || port[0] == '+' || n > 65535)
        throw std::invalid_argument("--listen takes a port from 0 (any free one) to 65535, not " +
                                    port);
    where.port = static_cast<unsigned>(n);
    return where;
}

// A listening socket on a loopback address; -1 when the address family is
// missing (no IPv6), -2 when the port is taken and taken_ok, else throws.
int listen_on(bool v6, unsigned* port, bool taken_ok = false) {
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && v6) return -1;
    if (fd < 0) fail("socket");
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage st{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&st);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(*port));
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&st);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(*port));
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&st), len) != 0 || listen(fd, 4) != 0) {
        // close() may change errno, which the checks below and fail() still need.
        const int error = errno;
        close(fd);
        if (v6 && error == EADDRNOTAVAIL) return -1;
        if (taken_ok && error == EADDRINUSE) return -2;
        errno = error;
        fail(("listen on port " + std::to_string(*port)).c_str());
    }
    // With port 0 the system has chosen by now; the caller gets the real number back through port.
    getsockname(fd, reinterpret_cast<sockaddr*>(&st), &len);
    *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&st)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&st)->sin_port);
    return fd;
}

NetListener::NetListener(VirtualReader& reader, ListenAt where) : reader_(reader), where_(where) {
    // Port 0 picks one for IPv4 and IPv6 takes the same; another program may
    // hold that one on IPv6 already: then another pick.
    for (int pick = 0;; ++pick) {
        // Set again on each pass, because listen_on overwrote it with the last pick.
        port_ = where.port;
        listen_ = listen_on(false, &port_);
        // A taken port is tolerated only for picks 0 to 19; a port asked for by number, or the
        // 21st pick, throws instead. A result of -1 ends the loop with IPv4 alone.
        listen6_ = listen_on(true, &port_, where.port == 0 && pick < 20);
        if (listen6_ != -2) break;
        close(listen_);
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) fail("eventfd");
    thread_ = std::thread([this] { run(); });
}

NetListener::~NetListener() {
    // run() never reads the eventfd, so it stays readable and the wake-up cannot be missed, even
    // if the thread is not in poll yet.
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    close(wake_);
    close(listen_);
    if (listen6_ >= 0) close(listen6_);
}

std::string NetListener::url() const {
    return std::string(where_.mode == NetMode::tcp ? "tcp" : "rfc2217") +
           "://127.0.0.1:" + std::to_string(port_);
}

void NetListener::run() {
    std::unique_ptr<NetSession> session;
    NoteBudget refusals(reader_);
    const auto end_session = [&] {
        // Copied, since ended() refers into the session. The reset comes before the note so that
        // the session's count of left-out notes is written ahead of the reason.
        const std::string why =
            session->ended().empty() ? "network: client left" : session->ended();
        session.reset();
        reader_.note(why);
    };
    for (;;) {
        // Fixed slots: poll skips negative descriptors and leaves their revents at 0, which covers
        // both a machine without IPv6 and the time without a session.
        pollfd p[5] = {{wake_, POLLIN, 0},
                       {listen_, POLLIN, 0},
                       {listen6_, POLLIN, 0},
                       {-1, 0, 0},
                       {-1, 0, 0}};
        if (session) {
            p[3] = {session->client(), session->client_events(), 0};
            p[4] = {session->device(), session->device_events(), 0};
        }
        // Wake for the line that says how many notes were left out.
        std::optional<NoteBudget::Clock::time_point> due = refusals.due();
        if (session && session->notes().due() && (!due || *session->notes().due() < *due))
            due = session->notes().due();
        int timeout = -1;
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a timeout of 0 until
        // the line is due; a time already past gives 0.
        if (due)
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(*due - NoteBudget::Clock::now())
                       .count()));
        if (poll(p, 5, timeout) < 0) continue;
        if (p[0].revents & POLLIN) break;
        // Both are flushed even if only one is due; a budget with nothing left out writes nothing.
        if (due && NoteBudget::Clock::now() >= *due) {
            refusals.flush();
            if (session) session->notes().flush();
        }
        if (session && p[3].revents && !session->on_client(p[3].revents)) end_session();
        // The session is tested again because the client's event may just have ended it.
        if (session && p[4].revents && !session->on_device(p[4].revents)) end_session();
        for (const pollfd& l : {p[1], p[2]}) {
            if (!(l.revents & POLLIN)) continue;
            const int c = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) continue;
            // A client that closed just before this one connected is gone,
            // even if its close has not been read yet.
            if (session && session->client_gone()) end_session();
            if (session) {
                (void)!send(c, refusal, strlen(refusal), MSG_NOSIGNAL | MSG_DONTWAIT);
                close(c);
                // Goes through the budget, so a client that keeps knocking cannot flood the notes.
                refusals.note("network: refused a second client");
                continue;
            }
            const int one = 1;
            // Sends short replies at once instead of holding them back to be merged.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(c, SOL_SOCKET, SO_SNDBUF, &client_send_buffer, sizeof client_send_buffer);
            const int d = open_device(reader_.path());
            if (d < 0) {
                close(c);
                continue;
            }
            reader_.note("network: client connected");
            // From here the session owns c and d and closes them; until then each early exit has
            // to close c itself.
            session = std::make_unique<NetSession>(reader_, where_.mode, c, d);
        }
    }
    if (session) end_session();
}

} // namespace sim
