// Network ports against the virtual reader's own listener and the real
// ser2net, raw and RFC 2217: the same bytes reach the reader as on a serial
// line, the rate reaches the line, telnet bytes inside replies, refusals,
// a server that starts with a stale reply, and a connection that goes away.
#include "kestrel.h"
#include "line_speed.h"
#include "net_fixture.h"

#include "transport.h"
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fcntl.h>

using namespace nettest;

namespace {

enum class Server { sim, ser2net };

struct Mode {
    Server server;
    sim::NetMode mode;
    const char* name;
};

void PrintTo(const Mode& m, std::ostream* os) {
    *os << m.name;
}

// One call of each reader operation; out is what it gave back. PortOpen and
// PortClose run around them; HexToAsc and AscToHex never reach a port.
struct Op {
    const char* name;
    uint16_t (*run)(int32_t port, Bytes& out);
};

const uint8_t word[4] = {0x12, 0xFF, 0x00, 0xA5};
const uint8_t h4150_password[4] = {0, 0, 0, 0};
const uint8_t em4469_password[4] = {0x7C, 0x2E, 0x9B, 0x41};

template <size_t N> uint16_t into(Bytes& out, uint16_t (*f)(int32_t, uint8_t*), int32_t p) {
    out.assign(N, 0xCC);
    return f(p, out.data());
}

const Op ops[] = {
    {"PowerOn", [](int32_t p, Bytes&) { return PowerOn(p); }},
    {"PowerOff", [](int32_t p, Bytes&) { return PowerOff(p); }},
    {"get_status", [](int32_t p, Bytes&) { return get_status(p); }},
    {"PowerOn again", [](int32_t p, Bytes&) { return PowerOn(p); }},
    {"dv_beep", [](int32_t p, Bytes&) { return dv_beep(p, 0xFF); }},
    {"rd_h4150_block",
     [](int32_t p, Bytes& o) {
         o.assign(4, 0xCC);
         return rd_h4150_block(p, 5, o.data());
     }},
    {"rdsn_h4150", [](int32_t p, Bytes& o) { return into<4>(o, rdsn_h4150, p); }},
    {"rdid_h4150", [](int32_t p, Bytes& o) { return into<4>(o, rdid_h4150, p); }},
    {"rdpw_h4150", [](int32_t p, Bytes& o) { return into<4>(o, rdpw_h4150, p); }},
    {"rdcw_h4150", [](int32_t p, Bytes& o) { return into<4>(o, rdcw_h4150, p); }},
    {"csc_h4150", [](int32_t p, Bytes&) { return csc_h4150(p, h4150_password); }},
    {"write_h4150_block", [](int32_t p, Bytes&) { return write_h4150_block(p, 6, word); }},
    {"write_h4150_ptword", [](int32_t p, Bytes&) { return write_h4150_ptword(p, word); }},
    {"write_h4150_ctword", [](int32_t p, Bytes&) { return write_h4150_ctword(p, word); }},
    {"write_byte", [](int32_t p, Bytes&) { return write_byte(p, 7, 1, 0xFF); }},
    {"write_h4150_buffer",
     [](int32_t p, Bytes&) {
         const uint8_t src[6] = {0xFF, 0xF0, 0xFE, 0xFA, 0xFB, 0x0D};
         return write_h4150_buffer(p, 10, 6, src);
     }},
    {"read_h4150_buffer",
     [](int32_t p, Bytes& o) {
         o.assign(KESTREL_H4150_USER_BYTES, 0xCC);
         return read_h4150_buffer(p, 0, KESTREL_H4150_USER_BYTES, o.data());
     }},
    {"write_eep_buffer",
     [](int32_t p, Bytes&) {
         const uint8_t src[8] = {0xFF, 0xFF, 1, 2, 0xF0, 0xFE, 0x7E, 0x0D};
         return write_eep_buffer(p, 3, 0, 8, src);
     }},
    {"read_eep_buffer",
     [](int32_t p, Bytes& o) {
         o.assign(8, 0xCC);
         return read_eep_buffer(p, 3, 0, 8, o.data());
     }},
    {"Em4469_Login", [](int32_t p, Bytes&) { return Em4469_Login(p, em4469_password); }},
    {"Em4469_ReadBlock",
     [](int32_t p, Bytes& o) {
         o.assign(4, 0xCC);
         return Em4469_ReadBlock(p, 4, o.data());
     }},
    {"Em4469_WriteBlock", [](int32_t p, Bytes&) { return Em4469_WriteBlock(p, 5, word); }},
    {"read_h4100", [](int32_t p, Bytes& o) { return into<4>(o, read_h4100, p); }},
    {"write_h4150_password",
     [](int32_t p, Bytes&) { return write_h4150_password(p, h4150_password, word); }},
};

class NetPortTest : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        if (GetParam().server == Server::ser2net && !have_ser2net())
            GTEST_SKIP() << "no " << ser2net_program << " (Debian package ser2net): skipped";
        reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
        if (GetParam().server == Server::sim) {
            listener.emplace(reader, sim::ListenAt{GetParam().mode, 0});
            url = listener->url();
            url6 = "tcp://[::1]:" + std::to_string(listener->port());
            if (GetParam().mode == sim::NetMode::rfc2217) url6 = "rfc2217" + url6.substr(3);
        } else {
            ser2net.emplace(reader.path());
            const bool raw = GetParam().mode == sim::NetMode::tcp;
            url = std::string(raw ? "tcp" : "rfc2217") +
                  "://127.0.0.1:" + std::to_string(raw ? ser2net->raw : ser2net->rfc2217);
            if (raw) url6 = "tcp://[::1]:" + std::to_string(ser2net->raw6);
        }
        setenv("KESTREL_COM1", url.c_str(), 1);
        port = PortOpen(0, 9600);
        ASSERT_GT(port, 0) << url << ": " << errno_name(errno);
    }
    void TearDown() override {
        if (port > 0) PortClose(port);
        unsetenv("KESTREL_COM1");
        unsetenv("KESTREL_COM2");
    }
    bool rfc2217() const { return GetParam().mode == sim::NetMode::rfc2217; }

    // Reopens COM1 at rate: -13 or the handle.
    int32_t reopen(uint32_t rate) {
        if (port > 0) PortClose(port);
        port = PortOpen(0, rate);
        return port;
    }

    sim::VirtualReader reader;
    std::optional<sim::NetListener> listener;
    std::optional<Ser2net> ser2net;
    std::string url, url6;
    int32_t port = KESTREL_NO_PORT;
};

std::string hex(const Bytes& b) {
    return sim::hex(b);
}

// ser2net frees the device once its other accepter has seen the last client
// go: until then an open is refused with EBUSY. Opens until it is free, for
// at most 5 s; the handle, or the last refusal.
int32_t open_when_free(int32_t number) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        errno = 0;
        const int32_t opened = PortOpen(number, 9600);
        if (opened >= 0 || errno != EBUSY || std::chrono::steady_clock::now() > deadline)
            return opened;
        std::this_thread::sleep_for(5ms);
    }
}

} // namespace

// Every reader operation sends the same bytes, gets the same result and gives
// the same data as on a serial line: a second reader on a pty is the reference.
TEST_P(NetPortTest, EveryCallAsOnASerialLine) {
    sim::VirtualReader serial;
    serial.with_model([](sim::ReaderModel& m) { m.rf = true; });
    setenv("KESTREL_COM2", serial.path().c_str(), 1);
    const int32_t reference = PortOpen(1, 9600);
    ASSERT_GT(reference, 0);
    ASSERT_EQ(read_eep_buffer(reference, 0, 0, 0, nullptr), 0); // in step, as port will be
    // The bytes themselves, for two of them, after the fresh handle's probe.
    EXPECT_EQ(PowerOn(port), 0);
    uint8_t data[4] = {};
    EXPECT_EQ(rd_h4150_block(port, 5, data), 0);
    EXPECT_EQ(reader.received(), "~00310600000751\r~00250027\r~002202058B\r");
    EXPECT_EQ(hex(Bytes(data, data + 4)), "05FA45C5");
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        reader.clear_record();
        serial.clear_record();
        Bytes net_out, serial_out;
        const uint16_t want = op.run(reference, serial_out);
        EXPECT_EQ(op.run(port, net_out), want);
        EXPECT_EQ(hex(net_out), hex(serial_out));
        EXPECT_EQ(reader.received(), serial.received());
    }
    PortClose(reference);
}

// 0xFF and the telnet command bytes 0xF0..0xFE are data both ways.
TEST_P(NetPortTest, TelnetCommandBytesAreDataBothWays) {
    std::string all = "~";
    for (int b = 0xF0; b <= 0xFF; ++b)
        all += static_cast<char>(b);
    all += "\xFF\xFF\r";
    reader.set_faults({[&] {
        sim::Fault f;
        f.raw = all;
        return f;
    }()});
    reader.clear_record();
    ASSERT_EQ(kestrel::port_discard(port), 0);
    ASSERT_EQ(kestrel::port_write(port, reinterpret_cast<const uint8_t*>(all.data()),
                                  static_cast<uint32_t>(all.size())),
              0);
    Bytes got(all.size(), 0);
    uint32_t n = 0;
    EXPECT_EQ(kestrel::port_read_counted(port, got.data(), static_cast<uint32_t>(got.size()), &n),
              0);
    EXPECT_EQ(n, all.size());
    EXPECT_EQ(hex(got), hex(bytes(all)));
    EXPECT_EQ(reader.received(), all);
}

// In this process a second open is refused before the server sees a byte, as
// a serial line's is; another program gets the server's refusal (EBUSY: see
// programs_net_test.cpp).
TEST_P(NetPortTest, ASecondOpenOfTheSamePortIsRefused) {
    setenv("KESTREL_COM2", url.c_str(), 1);
    errno = 0;
    const int32_t second = PortOpen(1, 9600);
    EXPECT_EQ(errno, EWOULDBLOCK) << errno_name(errno);
    EXPECT_EQ(second, KESTREL_NO_PORT);
    if (second >= 0) PortClose(second); // a wrong success leaves no handle behind
    EXPECT_EQ(PowerOn(port), 0);        // the first one is not disturbed
}

TEST_P(NetPortTest, Ipv6Loopback) {
    if (url6.empty()) GTEST_SKIP() << "this server listens on IPv6 in raw mode only";
    PortClose(port);
    setenv("KESTREL_COM1", url6.c_str(), 1);
    port = open_when_free(0);
    ASSERT_GT(port, 0) << url6 << ": " << errno_name(errno);
    reader.clear_record();
    EXPECT_EQ(PowerOn(port), 0);
    EXPECT_EQ(reader.received(), "~00310600000751\r~00250027\r");
}

// RFC 2217 carries the rate to the line behind the server; raw mode cannot.
TEST_P(NetPortTest, TheRateReachesTheLineOnlyOverRfc2217) {
    for (const uint32_t rate : {115200u, 250000u, 12345u}) {
        SCOPED_TRACE(rate);
        ASSERT_GT(reopen(rate), 0) << errno_name(errno);
        const int fd = open(reader.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        unsigned in = 0, out = 0;
        const int rc = line_speeds(fd, &in, &out);
        const int error = errno;
        close(fd);
        if (rc != 0 && error == ENOSYS) GTEST_SKIP() << "TCGETS2 is not there (qemu-user)";
        ASSERT_EQ(rc, 0) << errno_name(error);
        EXPECT_EQ(out, rfc2217() ? rate : 9600u);
        EXPECT_EQ(PowerOn(port), 0);
    }
}

// A reader that needs 300 ms a command (the probe too), one reply 1.3 s later
// still, and words read back to back through the server: none comes back
// wrong, and the handle is in step again within a few calls.
TEST_P(NetPortTest, ASlowReaderAndALateReplyNeverGiveAnotherCallsWord) {
    reader.set_faults(sim::parse_faults("on=1 delay=1600; delay=300; cmd=31 delay=300"));
    int wrong = 0, failed = 0, last_failed = -1;
    for (int i = 0; i < 7; ++i) {
        const auto w = static_cast<uint8_t>(5 + i);
        uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        const uint16_t r = rd_h4150_block(port, w, data);
        const Bytes want = {w, static_cast<uint8_t>(~w), static_cast<uint8_t>(0x40 | w),
                            static_cast<uint8_t>(0xC0 ^ w)};
        if (r == 0) {
            wrong += Bytes(data, data + 4) != want;
        } else {
            ++failed;
            last_failed = i;
            wrong += Bytes(data, data + 4) != Bytes(4, 0xEE);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(failed, 4);
    EXPECT_LT(last_failed, 4);
}

// A reply that came after the last client left waits at the server and is
// handed to the next client: the fresh handle's probe leaves it behind.
TEST_P(NetPortTest, AStaleReplyAtTheServerIsDrainedAtOpen) {
    reader.set_faults(sim::parse_faults("on=1 delay=1300"));
    uint8_t data[4] = {};
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(rd_h4150_block(port, 17, data), 1);
    PortClose(port);
    port = KESTREL_NO_PORT;
    // The reader's reply is timed by its script, 1300 ms after the frame:
    // nothing but the clock says it has gone out.
    std::this_thread::sleep_until(sent + 1300ms + 400ms);
    ASSERT_GT(reopen(9600), 0) << errno_name(errno);
    // On a slow machine (qemu-user) the stale reply can come late enough to
    // spoil the first call: it then fails without touching the buffer, never
    // with the stale word, and the next one is in step.
    errno = 0;
    const uint16_t first = rd_h4150_block(port, 7, data);
    if (first != 0) {
        EXPECT_EQ(first, 1) << errno_name(errno);
        EXPECT_EQ(hex(Bytes(data, data + 4)), "00000000") << errno_name(errno);
        EXPECT_EQ(rd_h4150_block(port, 7, data), 0) << errno_name(errno);
    }
    EXPECT_EQ(hex(Bytes(data, data + 4)), "07F847C7");
}

// The connection going away in the middle of a dump ends the call at once
// with ECONNRESET or EPIPE; the handle stays failed until PortClose.
TEST_P(NetPortTest, AConnectionThatGoesAwayIsAHangUpAtOnce) {
    std::signal(SIGPIPE, SIG_DFL); // a write must not raise it
    std::chrono::steady_clock::time_point gone;
    // The sixth reply comes late: the dump is waiting for it when the
    // connection goes.
    reader.set_faults(sim::parse_faults("on=6 delay=800"));
    std::thread killer([&] {
        reader.wait_frames(6, 5s);
        std::this_thread::sleep_for(50ms);
        if (ser2net)
            ser2net->kill();
        else
            listener.reset();
        gone = std::chrono::steady_clock::now();
    });
    uint8_t dump[KESTREL_H4150_USER_BYTES];
    errno = 0;
    const uint16_t result = read_h4150_buffer(port, 0, sizeof dump, dump);
    const auto ended = std::chrono::steady_clock::now();
    killer.join();
    EXPECT_NE(result, 0);
    EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno_name(errno);
    EXPECT_LT(ended - gone, 500ms);
    for (int i = 0; i < 2; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(PowerOn(port), 1);
        EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << errno_name(errno);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    }
    EXPECT_EQ(PortClose(port), 0);
    port = KESTREL_NO_PORT;
}

// ser2net stopped: the frame waits in TCP and the call gives up; after it
// continues, the late reply is on its way while the next call is made. That
// call must not take the stale word as its own with 0, and the one after it
// reads right again.
TEST_P(NetPortTest, AStalledServerThenAnotherWord) {
    if (!ser2net) GTEST_SKIP() << "a stall of ser2net itself";
    uint8_t data[4] = {};
    ser2net->signal(SIGSTOP);
    errno = 0;
    EXPECT_EQ(rd_h4150_block(port, 17, data), 1);
    EXPECT_EQ(errno_name(errno), "ETIMEDOUT");
    ser2net->signal(SIGCONT);
    std::memset(data, 0, sizeof data);
    const uint16_t result = rd_h4150_block(port, 7, data);
    if (result == 0) {
        EXPECT_EQ(hex(Bytes(data, data + 4)), "07F847C7");
    }
    EXPECT_NE(hex(Bytes(data, data + 4)), "11EE51D1"); // word 17's
    EXPECT_EQ(rd_h4150_block(port, 8, data), 0);
    EXPECT_EQ(hex(Bytes(data, data + 4)), "08F748C8");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, NetPortTest,
    ::testing::Values(Mode{Server::sim, sim::NetMode::tcp, "SimRaw"},
                      Mode{Server::sim, sim::NetMode::rfc2217, "SimRfc2217"},
                      Mode{Server::ser2net, sim::NetMode::tcp, "Ser2netRaw"},
                      Mode{Server::ser2net, sim::NetMode::rfc2217, "Ser2netRfc2217"}),
    [](const ::testing::TestParamInfo<Mode>& p) { return std::string(p.param.name); });
