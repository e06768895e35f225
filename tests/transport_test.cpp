#include "reader_fixture.h"
#include "transport.h"

#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using kestrel::port_read;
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
    EXPECT_EQ(exclusive(port), 1);
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT); // busy: the holder keeps its flag
    EXPECT_EQ(exclusive(port), 1);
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
        EXPECT_GE(port, 0) << rate;
        EXPECT_EQ(PortClose(port), 0);
    }
    port = KESTREL_NO_PORT;
}

TEST_F(ReaderTest, OpenedDescriptorIsNotInheritedAndNeverBlocks) {
    const int flags = fcntl(port, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(port, F_GETFL) & O_NONBLOCK);
}

// The pty starts cooked (echo, CR to NL, NL to CR NL); only the library's own
// settings make it transparent, in both directions. Software flow control stays
// as the port reported it (a new pty has IXON), so XON and XOFF are left out.
TEST_F(ReaderTest, LineIsByteTransparentBothWays) {
    std::string every;
    for (int i = 0; i < 256; ++i)
        if (i != 0x11 && i != 0x13) every += static_cast<char>(i);
    const auto size = static_cast<uint32_t>(every.size());
    reader.set_faults({sim::Fault{.raw = every}});
    std::vector<uint8_t> buf(size);
    ASSERT_EQ(exchange(port, power_on, buf.data(), size), 0);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), every);
    EXPECT_EQ(reader.received(), power_on);

    termios t{};
    ASSERT_EQ(tcgetattr(port, &t), 0);
    EXPECT_TRUE(t.c_iflag & IXON);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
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

TEST_F(ReaderTest, ShortReplyEndsAboutAHundredMillisecondsAfterTheLastByte) {
    faults("raw=~00 delay=200");
    uint8_t buf[10];
    std::memset(buf, 0xCC, sizeof buf);
    const auto ms = elapsed_ms([&] { EXPECT_EQ(exchange(port, power_on, buf, 10), 0); });
    EXPECT_GE(ms, 290); // 200 ms late, then 100 ms of silence
    EXPECT_LT(ms, 700);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "~00");
    for (int i = 3; i < 10; ++i) EXPECT_EQ(buf[i], 0xCC) << i;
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
    EXPECT_NE(port_write(port, buf, 10), 0);
}

TEST_F(ReaderTest, HangUpDuringTheWaitFailsAtOnce) {
    faults("delay=300 cut=0 hangup");
    uint8_t buf[10];
    const auto ms = elapsed_ms([&] { EXPECT_EQ(exchange(port, power_on, buf, 10), 3); });
    EXPECT_LT(ms, 800);
}
