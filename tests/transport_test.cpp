// The serial port layer on a pty: PortOpen's refusals and their errno, the
// exclusive open, the line settings as the kernel reports them, the 1000 ms
// wait and 100 ms gap, hang-ups, and handles that are never reused.
#include "line_speed.h"
#include "pty_peer.h"
#include "reader_fixture.h"
#include "transport.h"
#include "transport_baud.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using kestrel::port_read;
using kestrel::port_read_counted;
using kestrel::port_write;

namespace {

// Sends one frame so that the reader answers, then reads count bytes.
uint8_t exchange(int32_t port, const std::string& out, uint8_t* buf, uint32_t count) {
    if (port_write(port, reinterpret_cast<const uint8_t*>(out.data()),
                   static_cast<uint32_t>(out.size())) != 0)
        return 0xFF;
    return port_read(port, buf, count);
}

const std::string power_on = frame("~00250027");

} // namespace

TEST(PortOpen, RefusesNumbersAboveSevenAndMissingDevices) {
    setenv("KESTREL_COM1", "/dev/kestrel-no-such-device", 1);
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    setenv("KESTREL_COM1", "/dev/null", 1); // not a serial line
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    unsetenv("KESTREL_COM1");
    EXPECT_EQ(PortOpen(8, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(PortOpen(65535, 9600), KESTREL_NO_PORT);
}

// errno right after the -13, per cause.
TEST(PortOpen, LeavesErrnoDescribingTheFailure) {
    PtyPeer peer;
    const struct {
        const char* what;
        const char* device; // COM1's device (null: none set)
        uint32_t number, rate;
        std::vector<int> errors; // any of these
    } cases[] = {
        {"number 8", nullptr, 8, 9600, {ERANGE}},
        {"number 65535", nullptr, 65535, 9600, {ERANGE}},
        {"missing", "/dev/kestrel-no-such-device", 0, 9600, {ENOENT}},
        {"not a serial line", "/dev/null", 0, 9600, {ENOTTY}},
        {"refused rate", peer.path().c_str(), 0, 0, {EINVAL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.device != nullptr) setenv("KESTREL_COM1", c.device, 1);
        errno = 0;
        const int32_t port = PortOpen(c.number, c.rate);
        const int error = errno;
        unsetenv("KESTREL_COM1");
        EXPECT_EQ(port, KESTREL_NO_PORT);
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end())
            << std::strerror(error);
    }

    // Busy: flock's EWOULDBLOCK as root, TIOCEXCL's EBUSY for anyone else.
    ComName com(1, peer.path());
    const int32_t held = PortOpen(0, 9600);
    ASSERT_GE(held, 0);
    errno = 0;
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    EXPECT_TRUE(errno == EWOULDBLOCK || errno == EBUSY) << std::strerror(errno);
    EXPECT_EQ(PortClose(held), 0);
}

// Root opens anything, so the open runs in a child that gives up root first.
TEST(PortOpen, PermissionDeniedLeavesEacces) {
    PtyPeer peer; // /dev/pts/N: owner rw, group w, others nothing
    ComName com(1, peer.path());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0) {
            const gid_t nogroup = 65534;
            if (setgroups(0, nullptr) != 0 || setgid(nogroup) != 0 || setuid(65534) != 0) _exit(77);
        } else if (chmod(peer.path().c_str(), 0) != 0) {
            _exit(77);
        }
        errno = 0;
        const int32_t port = PortOpen(0, 9600);
        _exit(port == KESTREL_NO_PORT && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot run the open without permission here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PortClose, RefusesHandlesThatAreNotOpen) {
    EXPECT_EQ(PortClose(KESTREL_NO_PORT), 1);
    sim::VirtualReader reader;
    setenv("KESTREL_COM3", reader.path().c_str(), 1);
    const int32_t port = PortOpen(2, 9600);
    ASSERT_GE(port, 0);
    EXPECT_EQ(PortClose(port), 0);
    EXPECT_EQ(PortClose(port), 1);
    unsetenv("KESTREL_COM3");
}

TEST_F(ReaderTest, PortNumberIsCutToSixteenBits) {
    // 0x10000 is COM1 again, which the fixture holds: the open is refused as busy.
    EXPECT_EQ(PortOpen(0x10000, 9600), KESTREL_NO_PORT);
    PortClose(port);
    port = PortOpen(0x10000, 9600);
    EXPECT_GE(port, 0);
}

TEST_F(ReaderTest, SecondOpenFailsInThisProcessAndAnother) {
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    const pid_t child = fork();
    if (child == 0) _exit(PortOpen(0, 9600) == KESTREL_NO_PORT ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Once closed, the port is free again.
    PortClose(port);
    port = PortOpen(0, 9600);
    EXPECT_GE(port, 0);
}

TEST_F(ReaderTest, RefusedRateLeavesThePortFree) {
    PortClose(port);
    EXPECT_EQ(PortOpen(0, 0), KESTREL_NO_PORT);
    port = PortOpen(0, 9600);
    EXPECT_GE(port, 0);
}

// TIOCEXCL marks the tty, not our descriptor, and the tty outlives our close
// while anyone else holds it (here the virtual reader's own side): left set, it
// would refuse every later open by a non-root user.
TEST_F(ReaderTest, ExclusiveFlagGoesWithThePort) {
    const auto exclusive = [](int fd) {
        int on = -1;
        return ioctl(fd, TIOCGEXCL, &on) == 0 ? on : -1;
    };
    if (exclusive(fd_of(port)) < 0 && errno == ENOSYS)
        GTEST_SKIP() << "TIOCGEXCL is not available here (qemu-user does not translate it)";
    EXPECT_EQ(exclusive(fd_of(port)), 1);
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT); // busy: the holder keeps its flag
    EXPECT_EQ(exclusive(fd_of(port)), 1);
    ASSERT_EQ(PortClose(port), 0);
    port = KESTREL_NO_PORT;

    const int probe = open(reader.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(exclusive(probe), 0);
    EXPECT_EQ(PortOpen(0, 0), KESTREL_NO_PORT); // refused after TIOCEXCL was set
    EXPECT_EQ(exclusive(probe), 0);
    close(probe);
}

TEST_F(ReaderTest, OtherRatesOpenThroughTheArbitraryRateInterface) {
    PortClose(port);
    for (uint32_t rate : {15u, 12345u, 115200u, 250000u}) {
        port = PortOpen(0, rate);
        if (port < 0 && errno == ENOSYS)
            GTEST_SKIP() << "TCSETS2 is not available here (qemu-user does not translate it)";
        EXPECT_GE(port, 0) << rate;
        EXPECT_EQ(PortClose(port), 0);
    }
    port = KESTREL_NO_PORT;
}

TEST_F(ReaderTest, OpenedDescriptorIsNotInheritedAndNeverBlocks) {
    const int flags = fcntl(fd_of(port), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd_of(port), F_GETFL) & O_NONBLOCK);
}

// The pty starts cooked (echo, CR to NL, NL to CR NL, IXON); only the library's
// own settings make it transparent. Every byte value goes both ways, XON and
// XOFF included: taken for flow control, an XOFF from the reader would also
// stop everything the library sends after it.
TEST_F(ReaderTest, LineIsByteTransparentBothWays) {
    std::string every;
    for (int i = 0; i < 256; ++i)
        every += static_cast<char>(i);
    const auto size = static_cast<uint32_t>(every.size());

    // Ascending order holds no "~" ... CR frame: the reader only records it.
    EXPECT_EQ(port_write(port, reinterpret_cast<const uint8_t*>(every.data()), size), 0);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (reader.received().size() < every.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(reader.received(), every);

    reader.set_faults({raw_reply(every)});
    std::vector<uint8_t> buf(size);
    ASSERT_EQ(exchange(port, power_on, buf.data(), size), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), every);

    faults(""); // the XOFF among those bytes has not stopped the line
    const auto ms = elapsed_ms([&] { EXPECT_EQ(PowerOn(port), 0); });
    EXPECT_LT(ms, 1000);

    termios t{};
    ASSERT_EQ(tcgetattr(fd_of(port), &t), 0);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
}

// Software flow control goes; RTS/CTS stays as the port reported it.
TEST_F(ReaderTest, HardwareFlowControlStaysAsReported) {
    for (const bool rtscts : {true, false}) {
        SCOPED_TRACE(rtscts);
        termios t{};
        ASSERT_EQ(tcgetattr(fd_of(port), &t), 0);
        if (rtscts)
            t.c_cflag |= CRTSCTS;
        else
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_iflag |= IXON | IXOFF | IXANY;
        ASSERT_EQ(tcsetattr(fd_of(port), TCSANOW, &t), 0);
        ASSERT_EQ(PortClose(port), 0);
        port = PortOpen(0, 9600);
        ASSERT_GE(port, 0);
        ASSERT_EQ(tcgetattr(fd_of(port), &t), 0);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, rtscts);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    }
}

// Read back from the kernel's own record of the line, in the order given: a
// standard rate after an arbitrary one must not keep the old input speed.
TEST_F(ReaderTest, InputAndOutputSpeedAreTheRateAsked) {
    unsigned in = 0, out = 0;
    // Without TCGETS2 (qemu-user) arbitrary rates cannot be set or read back.
    if (line_speeds(fd_of(port), &in, &out) != 0 && errno == ENOSYS)
        GTEST_SKIP() << "TCGETS2 is not available here";
    ASSERT_EQ(PortClose(port), 0);
    port = KESTREL_NO_PORT;
    for (uint32_t rate : {9600u, 250000u, 9600u, 12345u, 115200u, 15u, 38400u, 4000000u, 50u}) {
        SCOPED_TRACE(rate);
        const int32_t p = PortOpen(0, rate);
        ASSERT_GE(p, 0);
        ASSERT_EQ(line_speeds(fd_of(p), &in, &out), 0);
        EXPECT_EQ(in, rate);
        EXPECT_EQ(out, rate);
        EXPECT_EQ(PortClose(p), 0);
    }
}

TEST_F(ReaderTest, ReadEndsAtOnceWhenAllBytesAreThere) {
    uint8_t buf[10];
    const auto ms = elapsed_ms([&] { EXPECT_EQ(exchange(port, power_on, buf, 10), 0); });
    EXPECT_LT(ms, 80); // no interval wait after the last byte
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "~00000020\r");
}

TEST_F(ReaderTest, NoAnswerGivesFourAfterAboutASecond) {
    faults("silent");
    uint8_t buf[10];
    const auto ms = elapsed_ms([&] { EXPECT_EQ(exchange(port, power_on, buf, 10), 4); });
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 1600);
}

TEST_F(ReaderTest, BytesTricklingBelowTheIntervalKeepTheReadGoing) {
    faults("gap=60");
    uint8_t buf[10];
    EXPECT_EQ(exchange(port, power_on, buf, 10), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "~00000020\r");
}

TEST_F(ReaderTest, VanishedDeviceFailsAtOnce) {
    reader.vanish();
    uint8_t buf[10];
    const auto ms = elapsed_ms([&] { EXPECT_NE(port_read(port, buf, 10), 0); });
    EXPECT_LT(ms, 500);
    EXPECT_TRUE(errno == EIO || errno == ENXIO || errno == ENODEV) << std::strerror(errno);
    EXPECT_NE(port_write(port, buf, 10), 0);
    EXPECT_TRUE(errno == EIO || errno == ENXIO || errno == ENODEV) << std::strerror(errno);
}

TEST_F(ReaderTest, HangUpDuringTheWaitFailsAtOnce) {
    faults("delay=300 cut=0 hangup");
    uint8_t buf[10];
    const auto ms = elapsed_ms([&] { EXPECT_EQ(exchange(port, power_on, buf, 10), 3); });
    EXPECT_LT(ms, 800);
}

// ---- Handles ---------------------------------------------------------------

// After PortClose the system hands the descriptor to the next file opened, and
// the next PortOpen of another port gets it too: the stale handle must reach
// neither.
TEST_F(ReaderTest, ClosedHandleNeverReachesTheFileThatNowHasItsNumber) {
    const int32_t old = port;
    const int old_fd = fd_of(old);
    ASSERT_EQ(PortClose(old), 0);
    port = KESTREL_NO_PORT;
    char name[] = "/tmp/kestrel-handle-XXXXXX";
    const int file = mkstemp(name);
    ASSERT_EQ(file, old_fd) << "the system did not reuse the number";
    unlink(name);

    // Another reader on another COM number, opened after the close.
    sim::VirtualReader other;
    ComName com(2, other.path());
    const int32_t fresh = PortOpen(1, 9600);
    ASSERT_GE(fresh, 0);
    EXPECT_NE(fresh, old);
    reader.clear_record();

    uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    errno = 0;
    EXPECT_EQ(PowerOn(old), 1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(rd_h4150_block(old, 5, data), 1);
    EXPECT_EQ(write_byte(old, 5, 0, 0x77), 1);
    EXPECT_EQ(PortClose(old), 1);
    EXPECT_EQ(errno, EBADF);

    struct stat st {};
    ASSERT_EQ(fstat(file, &st), 0); // still open: not closed for us
    EXPECT_EQ(st.st_size, 0);       // and nothing written into it
    EXPECT_EQ(data[0], 0xEE);
    EXPECT_EQ(reader.received(), "");
    EXPECT_EQ(other.received(), "");
    EXPECT_EQ(PortClose(fresh), 0);
    close(file);
}

// Handles are never handed out twice in a process, whatever the system's
// descriptors do, and never collide with the standard streams or -13.
TEST_F(ReaderTest, HandlesAreNeverReused) {
    std::vector<int32_t> seen = {port};
    ASSERT_EQ(PortClose(port), 0);
    for (int i = 0; i < 50; ++i) {
        port = PortOpen(0, 9600);
        ASSERT_GT(port, 0);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), port), seen.end()) << port;
        seen.push_back(port);
        EXPECT_GT(fd_of(port), 2);
        ASSERT_EQ(PortClose(port), 0);
    }
    port = PortOpen(0, 9600);
    ASSERT_GT(port, 0);
}

// Two threads closing one handle: it is closed once, the other call gets 1.
TEST_F(ReaderTest, HandleClosedTwiceAtOnceIsClosedOnce) {
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        std::atomic<int> go{0};
        int32_t results[2] = {-1, -1};
        std::thread a([&] {
            while (go.load() == 0) {
            }
            results[0] = PortClose(port);
        });
        std::thread b([&] {
            while (go.load() == 0) {
            }
            results[1] = PortClose(port);
        });
        go = 1;
        a.join();
        b.join();
        ASSERT_EQ(results[0] + results[1], 1);
        port = PortOpen(0, 9600);
        ASSERT_GE(port, 0);
    }
}

// Descriptors PortOpen never returned, blocking ones among them: every call
// gives 1 at once and nothing is written, read or closed.
TEST_F(ReaderTest, ForeignDescriptorsAreRefusedWithoutASystemCall) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::vector<int32_t> values = {pipe_fds[0], pipe_fds[1], 0,         1,  2,
                                   fd_of(port), port + 1000, INT32_MAX, -1, -13};
    // Blocking, on the reader's own line (root only: the port is held exclusively).
    const int tty = open(reader.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) values.push_back(tty);
    // A descriptor whose number happens to be our handle is our handle.
    values.erase(std::remove(values.begin(), values.end(), port), values.end());
    for (const int32_t v : values) {
        SCOPED_TRACE(v);
        const bool open_before = fcntl(v, F_GETFD) != -1;
        uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        const auto ms = elapsed_ms([&] {
            EXPECT_EQ(PowerOn(v), 1);
            EXPECT_EQ(rd_h4150_block(v, 5, data), 1);
            EXPECT_EQ(read_h4150_buffer(v, 0, 8, data), 3);
        });
        EXPECT_LT(ms, 100);
        EXPECT_EQ(PortClose(v), 1);
        EXPECT_EQ(fcntl(v, F_GETFD) != -1, open_before); // not closed for us
    }
    int queued = -1;
    EXPECT_EQ(ioctl(pipe_fds[0], FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(reader.received(), "");
    // The real handle still works.
    EXPECT_EQ(PowerOn(port), 0);
    if (tty >= 0) close(tty);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// A handle that something else made blocking: the read waits in poll() only,
// so a silent reader still ends the call after the wait. Run in a child so
// that a hang shows as a failure, not a stuck suite.
TEST_F(ReaderTest, HandleMadeBlockingStillEndsAfterTheWait) {
    faults("silent");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(5);
        fcntl(fd_of(port), F_SETFL, fcntl(fd_of(port), F_GETFL) & ~O_NONBLOCK);
        _exit(PowerOn(port) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "hung until the alarm" : "wrong result");
}

// ---- Another program on the line ---------------------------------------------

// pyserial and others set VMIN 0 on the tty (root gets past TIOCEXCL); the
// settings are the tty's, so setting them through our handle is the same.
// A read() of 0 then means "nothing yet", not a hang-up.
TEST_F(ReaderTest, AnotherProgramsVminZeroIsNotAHangUp) {
    termios t{};
    ASSERT_EQ(tcgetattr(fd_of(port), &t), 0);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(fd_of(port), TCSANOW, &t), 0);

    const struct {
        const char* script;
        long long min_ms;
    } cases[] = {{"", 0}, {"delay=200", 150}, {"gap=30", 17 * 30 - 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        faults(c.script);
        uint8_t data[4] = {};
        uint16_t result = 0xFFFF;
        const auto ms = elapsed_ms([&] { result = rd_h4150_block(port, 5, data); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(sim::hex(data), "05FA45C5");
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LT(ms, 1000);
    }
    // A real hang-up is still one.
    reader.vanish();
    const auto ms = elapsed_ms([&] { EXPECT_EQ(PowerOn(port), 1); });
    EXPECT_LT(ms, 500);
}

// ---- Timeouts ------------------------------------------------------------------

namespace {

// The reader's side of a timed reply: bytes at given times after the start.
struct Step {
    int at_ms;
    const char* bytes;
};

class TimedReply {
  public:
    TimedReply(const PtyPeer& peer, std::vector<Step> steps)
        : thread_([&peer, steps = std::move(steps)] {
              const auto start = std::chrono::steady_clock::now();
              for (const Step& s : steps) {
                  std::this_thread::sleep_until(start + std::chrono::milliseconds(s.at_ms));
                  peer.send(s.bytes);
              }
          }) {}
    ~TimedReply() { thread_.join(); }
    TimedReply(const TimedReply&) = delete;
    TimedReply& operator=(const TimedReply&) = delete;

  private:
    std::thread thread_;
};

} // namespace

// The 100 ms interval, read straight through port_read: three characters and
// then silence end the read about 100 ms later; a pause of 200 ms ends it
// even when more characters follow; characters 60 ms apart keep it going.
TEST(ReadInterval, EndsTheReadAboutAHundredMillisecondsAfterTheLastByte) {
    const struct {
        const char* what;
        std::vector<Step> steps;
        uint32_t got;
        long long min_ms, max_ms;
    } cases[] = {
        {"3 then silence", {{0, "~00"}}, 3, 90, 290},
        {"3, a 200 ms pause, 7 more", {{0, "~00"}, {200, "000020\r"}}, 3, 90, 290},
        {"one every 60 ms",
         {{0, "~"},
          {60, "0"},
          {120, "0"},
          {180, "0"},
          {240, "0"},
          {300, "0"},
          {360, "0"},
          {420, "2"},
          {480, "0"},
          {540, "\r"}},
         10,
         500,
         900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPeer peer;
        ComName com(1, peer.path());
        const int32_t port = PortOpen(0, 9600);
        ASSERT_GE(port, 0);
        uint8_t buf[10];
        std::memset(buf, 0xCC, sizeof buf);
        uint32_t got = 0;
        uint8_t result = 0xFF;
        long long ms = 0;
        {
            TimedReply reply(peer, c.steps);
            ms = elapsed_ms([&] { result = port_read_counted(port, buf, 10, &got); });
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(got, c.got);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LT(ms, c.max_ms);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got),
                  std::string("~00000020\r").substr(0, got));
        for (uint32_t i = got; i < 10; ++i)
            EXPECT_EQ(buf[i], 0xCC) << i;
        EXPECT_EQ(PortClose(port), 0);
    }
}

// A reader that stops reading: once the kernel's buffer is full, a write of
// one character may take 1000 + 1000 ms and then fails; one that can drain
// within that limit succeeds.
TEST(WriteLimit, IsAThousandPlusAThousandPerCharacter) {
    const struct {
        const char* what;
        int drain_at_ms; // the peer reads again after this long (-1: never)
        uint8_t result;
        long long min_ms, max_ms;
    } cases[] = {
        {"never drains", -1, 1, 1900, 3500},
        {"drains after 1.3 s", 1300, 0, 1250, 1900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyPeer peer;
        ComName com(1, peer.path());
        const int32_t port = PortOpen(0, 9600);
        ASSERT_GE(port, 0);
        // The handle is non-blocking: write until the line stays full (the
        // kernel moves buffered bytes on a little later and makes room again).
        const std::string junk(4096, 'J');
        size_t filled = 0;
        for (size_t round = 1; round > 0;) {
            round = 0;
            for (ssize_t n; (n = write(fd_of(port), junk.data(), junk.size())) > 0;)
                round += static_cast<size_t>(n);
            ASSERT_EQ(errno, EAGAIN);
            filled += round;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_GT(filled, 0u);

        std::thread drain;
        if (c.drain_at_ms >= 0)
            drain = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.drain_at_ms));
                peer.take(filled + 1);
            });
        const uint8_t x = 'X';
        uint8_t result = 0xFF;
        errno = 0;
        int error = 0;
        const auto ms = elapsed_ms([&] {
            result = port_write(port, &x, 1);
            error = errno;
        });
        if (drain.joinable()) drain.join();
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(error, ETIMEDOUT) << std::strerror(error);
        }
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LT(ms, c.max_ms);
        EXPECT_EQ(PortClose(port), 0);
    }
}

// ---- The rate read back --------------------------------------------------------

// What PortOpen accepts as the driver's answer to the rate it asked for: the
// driver's own rounding of that rate, never another rate. (A pty keeps every
// rate it is given; the refusal on a real driver, the 8250 at 250000 keeping
// 9600, is the kernel guests' test.)
TEST(RateReadBack, DriverRoundingIsHeldAnotherRateIsNot) {
    const struct {
        uint32_t asked, reported;
        bool held;
    } cases[] = {
        {9600, 9600, true},      {12345, 12345, true},     {12345, 12300, true},
        {250000, 250000, true},  {3000000, 2941176, true}, // a clock's divisor
        {250000, 9600, false},   {250000, 230400, false},  {2000000, 1500000, false},
        {50, 9600, false},       {9600, 50, false},        {1000000, 1152000, false},
        {500000, 460800, false}, {15, 0, false},           {4000000, 3500000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kestrel_rate_held(c.asked, c.reported) != 0, c.held)
            << c.asked << " read back as " << c.reported;
    // No two standard rates pass for each other.
    const uint32_t standard[] = {
        50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
        2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
        576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    for (uint32_t a : standard) {
        for (uint32_t b : standard) {
            if (a != b) {
                EXPECT_FALSE(kestrel_rate_held(a, b)) << a << " as " << b;
            }
        }
    }
}
