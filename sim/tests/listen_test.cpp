// kestrel-sim --listen against hostile clients of our own: one that sends
// frames and never reads, one that floods telnet commands, one that stops
// half-way; the listener drops or outlasts each, serves the next client and
// ends on SIGTERM. And what its RFC 2217 side answers.
#include "kestrel.h"
#include "sim_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

using namespace simtest;
using Clock = std::chrono::steady_clock;

const std::string power_on = "~00250027\r";

std::string errno_name(int e) {
    switch (e) {
    case EAGAIN:
        return "EAGAIN";
    case EPIPE:
        return "EPIPE";
    case ECONNRESET:
        return "ECONNRESET";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case ETIMEDOUT:
        return "ETIMEDOUT";
    case EBUSY:
        return "EBUSY";
    default:
        return std::to_string(e) + " (" + std::strerror(e) + ")";
    }
}

// A kestrel-sim listening on a free port, with its log.
struct Listening {
    explicit Listening(const std::string& mode, std::vector<std::string> more = {})
        : log(dir / "sim.log"), sim(with(more, {"--listen", mode + ":0", "--log", log.string()})) {
        url = sim.out();
        port = static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));
    }
    static std::vector<std::string> with(std::vector<std::string> more,
                                         const std::vector<std::string>& args) {
        more.insert(more.begin(), args.begin(), args.end());
        return more;
    }
    std::string log_text() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    TempDir dir;
    fs::path log;
    Sim sim;
    std::string url;
    unsigned port = 0;
};

// A connected client; a small receive buffer (set before the connect, so the
// window stays small) makes one that does not read show soon.
int connect_to(unsigned port, int receive_buffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What arrives until it holds `want`, the connection ends, or the deadline.
std::string receive_until(int fd, const std::string& want, Clock::time_point until) {
    std::string got;
    while (got.find(want) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(until)) <= 0) break;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Sends `unit` again and again without reading anything, until the server
// drops the connection ("" then) or `most` bytes are out; else why not.
std::string flood(int fd, const std::string& unit, size_t most, Clock::time_point until) {
    std::string burst;
    while (burst.size() < 4096)
        burst += unit;
    for (size_t sent = 0; sent < most;) {
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, ms_left(until));
        if (r == 0)
            return "still connected at the deadline, " + std::to_string(sent) + " bytes out";
        if (p.revents & (POLLERR | POLLHUP)) return "";
        const ssize_t k = send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && (errno == EPIPE || errno == ECONNRESET)) return "";
        if (k < 0 && errno != EAGAIN && errno != EINTR) return "send: " + errno_name(errno);
        if (k > 0) sent += static_cast<size_t>(k);
    }
    return "not dropped after " + std::to_string(most) + " bytes";
}

// PowerOn (within three tries) and read_h4100 through the library on url:
// what a client that comes next gets ("0 0" when both are answered).
std::string next_client(const std::string& url) {
    setenv("KESTREL_COM3", url.c_str(), 1);
    errno = 0;
    const int32_t port = PortOpen(2, 9600);
    unsetenv("KESTREL_COM3");
    if (port < 0) return "PortOpen: " + std::to_string(port) + ", " + errno_name(errno);
    uint8_t tag[4] = {};
    // Replies to the frames a dropped client left in the pty may still be
    // coming: the library gets in step within three calls.
    uint16_t on = 1;
    for (int tries = 0; tries < 3 && on != 0; ++tries) {
        errno = 0;
        on = PowerOn(port);
    }
    const std::string on_errno = on != 0 ? " (" + errno_name(errno) + ")" : "";
    errno = 0;
    const uint16_t read = read_h4100(port, tag);
    const std::string read_errno = read != 0 ? " (" + errno_name(errno) + ")" : "";
    PortClose(port);
    if (read == 0 && std::memcmp(tag, "\x12\x34\x56\x78", 4) != 0) return "another tag";
    return std::to_string(on) + on_errno + " " + std::to_string(read) + read_errno;
}

// A client that sends frames and never reads is dropped once what waits for
// it passes the bound; the reader is not held up, the next client is
// answered, and SIGTERM ends the program.
TEST(KestrelSimListen, AClientThatDoesNotReadIsDroppedAndTheNextIsServed) {
    for (const char* mode : {"tcp", "rfc2217"}) {
        SCOPED_TRACE(mode);
        Listening l(mode);
        const int hostile = connect_to(l.port, 4096);
        ASSERT_GE(hostile, 0) << errno_name(errno);
        EXPECT_EQ(flood(hostile, power_on, size_t{256} << 20, Clock::now() + 20s), "");
        close(hostile);
        EXPECT_EQ(next_client(l.url), "0 0");
        EXPECT_EQ(l.sim.stop(), 0);
        EXPECT_NE(l.log_text().find("-- network: client dropped: it does not read ("),
                  std::string::npos);
    }
}

// SIGTERM ends it whatever its client is doing.
TEST(KestrelSimListen, SigtermEndsItInEveryState) {
    const struct {
        const char* name;
        const char* mode;
        std::function<void(int)> client;
    } states[] = {
        {"connected, quiet", "rfc2217", [](int) {}},
        {"half a telnet command", "rfc2217",
         [](int fd) { (void)!send(fd, "\xff\xfa\x2c\x01\x00", 5, MSG_NOSIGNAL); }},
        {"frames sent, none read", "tcp",
         [](int fd) {
             // Until its buffers are full: the reader's replies are stuck behind them.
             std::string many;
             while (many.size() < 65536)
                 many += power_on;
             while (send(fd, many.data(), many.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
             }
         }},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.name);
        Listening l(s.mode);
        const int fd = connect_to(l.port, 4096);
        ASSERT_GE(fd, 0) << errno_name(errno);
        s.client(fd);
        EXPECT_EQ(l.sim.stop(), 0) << "not ended by SIGTERM (128 + 9: killed after 20 s)";
        close(fd);
    }
}

// IAC WILL 99 without end: the log keeps a few of them and says how many
// more there were; a client knocking meanwhile is refused at once, and the
// next one is served once the noisy one has gone.
TEST(KestrelSimListen, TelnetNoiseIsSummarisedAndStarvesNobody) {
    Listening l("rfc2217");
    const int noisy = connect_to(l.port);
    ASSERT_GE(noisy, 0) << errno_name(errno);
    const std::string will_99 = "\xff\xfb\x63";
    const size_t noise = size_t{8} << 20;
    EXPECT_EQ(flood(noisy, will_99, noise, Clock::now() + 20s),
              "not dropped after " + std::to_string(noise) + " bytes");
    const int knocking = connect_to(l.port);
    ASSERT_GE(knocking, 0) << errno_name(errno);
    EXPECT_EQ(receive_until(knocking, "\r\n", Clock::now() + 5s), "Port already in use\r\n");
    close(knocking);
    const linger reset{1, 0}; // gone at once, its noise unread
    setsockopt(noisy, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(noisy);
    EXPECT_EQ(next_client(l.url), "0 0");
    EXPECT_EQ(l.sim.stop(), 0);
    const std::string log = l.log_text();
    EXPECT_LT(log.size(), 64u * 1024) << "bytes of log for " << noise << " bytes of noise";
    EXPECT_NE(log.find("-- rfc2217: client WILL 99\n"), std::string::npos);
    EXPECT_NE(log.find(" more notes left out (at most 16 a second are written)\n"),
              std::string::npos)
        << log.substr(0, 2000);
}

// The reader hanging up (an unplugged adapter) ends the client's connection,
// and the listener does not spin on the dead line. The reply may be lost with
// the line, as the kernel's hang-up of the pty drops what it held.
TEST(KestrelSimListen, TheLineHangingUpEndsTheClient) {
    for (const char* mode : {"tcp", "rfc2217"}) {
        SCOPED_TRACE(mode);
        Listening l(mode, {"--fault", "on=1 hangup"});
        const int fd = connect_to(l.port);
        ASSERT_GE(fd, 0) << errno_name(errno);
        ASSERT_EQ(send(fd, power_on.data(), power_on.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(power_on.size()));
        receive_until(fd, "(the end)", Clock::now() + 10s);
        char c;
        EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0) << "still open: " << errno_name(errno);
        close(fd);
        EXPECT_EQ(l.sim.stop(), 0);
        EXPECT_NE(l.log_text().find("-- network: the line hung up; client dropped\n"),
                  std::string::npos)
            << l.log_text();
    }
}

// The rate a client sets is the pty's own, as tcgetattr (and so stty) reads
// it; SET-CONTROL is not answered, as ser2net on a pty does not.
TEST(KestrelSimListen, Rfc2217SetsTheRateAndLeavesSetControlUnanswered) {
    Listening l("rfc2217");
    // 250000 has no code: only its answer is checked; the rate after it must
    // not keep its BOTHER for either direction.
    const struct {
        unsigned rate;
        std::optional<speed_t> code;
    } rates[] = {
        {250000, std::nullopt}, {115200, B115200}, {300, B300}, {4000000, B4000000}, {9600, B9600}};
    const int fd = connect_to(l.port);
    ASSERT_GE(fd, 0) << errno_name(errno);
    for (const auto& r : rates) {
        SCOPED_TRACE(r.rate);
        const std::string value = {static_cast<char>(r.rate >> 24), static_cast<char>(r.rate >> 16),
                                   static_cast<char>(r.rate >> 8), static_cast<char>(r.rate)};
        const std::string set_rate = "\xff\xfa\x2c\x01" + value + "\xff\xf0";
        const std::string set_control = "\xff\xfa\x2c\x05\x08\xff\xf0"; // DTR on
        const std::string purge = "\xff\xfa\x2c\x0c\x01\xff\xf0";
        const std::string purged = "\xff\xfa\x2c\x70\x01\xff\xf0";
        const std::string request = set_rate + set_control + purge;
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        const std::string got = receive_until(fd, purged, Clock::now() + 10s);
        ASSERT_NE(got.find(purged), std::string::npos) << "no answer to the purge";
        EXPECT_NE(got.find("\xff\xfa\x2c\x65" + value + "\xff\xf0"), std::string::npos);
        EXPECT_EQ(got.find("\xff\xfa\x2c\x69"), std::string::npos) << "SET-CONTROL was answered";
        if (!r.code) continue;
        if (l.log_text().find("not set on the pty") != std::string::npos)
            GTEST_SKIP() << "TCSETS2 is missing here (qemu-user): " << l.log_text();
        const int tty = open(l.sim.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(tty, 0) << errno_name(errno);
        termios t{};
        EXPECT_EQ(tcgetattr(tty, &t), 0) << errno_name(errno);
        EXPECT_EQ(cfgetospeed(&t), r.code);
        EXPECT_EQ(cfgetispeed(&t), r.code);
        close(tty);
    }
    close(fd);
    EXPECT_EQ(l.sim.stop(), 0);
    EXPECT_NE(l.log_text().find("-- rfc2217: command 5 not answered\n"), std::string::npos);
}

} // namespace
