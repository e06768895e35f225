// Every call through the daemon gives what it gives on a direct port: the same
// frames at the reader, the same result, errno and buffer, faults included.
#include "daemon_fixture.h"

#include "fault_script.h"

#include <array>
#include <cerrno>
#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;

// A call with its buffer; the buffer starts as 0x5A bytes.
struct CallCase {
    const char* what;
    size_t buffer;
    std::function<uint16_t(int32_t, uint8_t*)> call;
};

const uint8_t four[4] = {0x12, 0x34, 0x56, 0x78};
const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

const CallCase every_call[] = {
    {"PowerOn", 0, [](int32_t p, uint8_t*) { return PowerOn(p); }},
    {"get_status", 0, [](int32_t p, uint8_t*) { return get_status(p); }},
    {"PowerOn again", 0, [](int32_t p, uint8_t*) { return PowerOn(p); }},
    {"dv_beep", 0, [](int32_t p, uint8_t*) { return dv_beep(p, 5); }},
    {"rd_h4150_block", 4, [](int32_t p, uint8_t* b) { return rd_h4150_block(p, 5, b); }},
    {"rdsn_h4150", 4, [](int32_t p, uint8_t* b) { return rdsn_h4150(p, b); }},
    {"rdid_h4150", 4, [](int32_t p, uint8_t* b) { return rdid_h4150(p, b); }},
    {"rdpw_h4150", 4, [](int32_t p, uint8_t* b) { return rdpw_h4150(p, b); }},
    {"rdcw_h4150", 4, [](int32_t p, uint8_t* b) { return rdcw_h4150(p, b); }},
    {"csc_h4150", 0, [](int32_t p, uint8_t*) { return csc_h4150(p, four); }},
    {"write_h4150_password", 0,
     [](int32_t p, uint8_t*) { return write_h4150_password(p, four, four); }},
    {"write_h4150_block", 0, [](int32_t p, uint8_t*) { return write_h4150_block(p, 5, four); }},
    {"write_h4150_ptword", 0, [](int32_t p, uint8_t*) { return write_h4150_ptword(p, four); }},
    {"write_h4150_ctword", 0, [](int32_t p, uint8_t*) { return write_h4150_ctword(p, four); }},
    {"write_byte", 0, [](int32_t p, uint8_t*) { return write_byte(p, 6, 1, 0xAB); }},
    {"write_h4150_buffer", 0,
     [](int32_t p, uint8_t*) { return write_h4150_buffer(p, 3, sizeof nine, nine); }},
    {"read_h4150_buffer", 10, [](int32_t p, uint8_t* b) { return read_h4150_buffer(p, 1, 10, b); }},
    {"read_eep_buffer", 8, [](int32_t p, uint8_t* b) { return read_eep_buffer(p, 0, 0, 8, b); }},
    {"write_eep_buffer", 0, [](int32_t p, uint8_t*) { return write_eep_buffer(p, 1, 2, 4, four); }},
    {"read_eep_buffer after", 8,
     [](int32_t p, uint8_t* b) { return read_eep_buffer(p, 1, 0, 8, b); }},
    {"Em4469_ReadBlock", 4, [](int32_t p, uint8_t* b) { return Em4469_ReadBlock(p, 4, b); }},
    {"Em4469_WriteBlock", 0, [](int32_t p, uint8_t*) { return Em4469_WriteBlock(p, 5, four); }},
    {"Em4469_Login", 0, [](int32_t p, uint8_t*) { return Em4469_Login(p, four); }},
    {"read_h4100", 4, [](int32_t p, uint8_t* b) { return read_h4100(p, b); }},
    {"PowerOff", 0, [](int32_t p, uint8_t*) { return PowerOff(p); }},
    {"rd_h4150_block, field off", 4, [](int32_t p, uint8_t* b) { return rd_h4150_block(p, 5, b); }},
    {"write_byte, field off", 0, [](int32_t p, uint8_t*) { return write_byte(p, 6, 1, 0xAB); }},
    {"refused before sending", 4, [](int32_t p, uint8_t* b) { return rd_h4150_block(p, 99, b); }},
};

struct Outcome {
    uint16_t result;
    int error;
    Bytes buffer;
    std::string wire;
};

Outcome run(const CallCase& c, int32_t port, sim::VirtualReader& reader) {
    reader.clear_record();
    Bytes buffer(c.buffer, 0x5A);
    errno = 12345;
    Outcome o;
    o.result = c.call(port, buffer.data());
    o.error = errno;
    o.buffer = buffer;
    o.wire = reader.received();
    return o;
}

void expect_same(const Outcome& daemon, const Outcome& direct) {
    EXPECT_EQ(daemon.wire, direct.wire);
    EXPECT_EQ(daemon.result, direct.result);
    EXPECT_EQ(daemon.error, direct.error);
    EXPECT_EQ(daemon.buffer, direct.buffer);
}

TEST_F(DaemonTest, EveryCallIsTheDirectCallByteForByte) {
    for (uint32_t com : {0u, 1u}) { // held, then shared
        SCOPED_TRACE(com == 0 ? "held" : "shared");
        const int32_t through = PortOpen(com, 9600);
        const int32_t mine = PortOpen(2, 9600);
        ASSERT_GE(through, 0) << std::strerror(errno);
        ASSERT_GE(mine, 0) << std::strerror(errno);
        // A fresh handle gets in step with a frame of the library's own on its
        // first call: both lines are brought there before the frames are compared.
        for (const int32_t port : {through, mine}) {
            uint8_t byte = 0;
            ASSERT_EQ(read_eep_buffer(port, 0, 0, 1, &byte), 0) << std::strerror(errno);
        }
        size_t with_frames = 0;
        for (const CallCase& c : every_call) {
            SCOPED_TRACE(c.what);
            const Outcome a = run(c, through, via);
            // A login on a shared line is refused at the daemon; nothing else differs.
            const bool login = std::string(c.what).find("Login") != std::string::npos ||
                               std::string(c.what) == "csc_h4150";
            if (com == 1 && login) {
                EXPECT_EQ(a.result, 1);
                EXPECT_EQ(a.error, EPERM);
                EXPECT_EQ(a.wire, "");
                continue;
            }
            const Outcome b = run(c, mine, direct);
            expect_same(a, b);
            with_frames += !b.wire.empty();
        }
        EXPECT_GT(with_frames, std::size(every_call) / 2);
        PortClose(through);
        PortClose(mine);
    }
}

// A fault on the first frame, then a clean call: both as on a direct port.
TEST_F(DaemonTest, FaultsGiveTheDirectResultsAndErrno) {
    const char* scripts[] = {"on=1 silent",    "on=1 cut=5",      "on=1 status=01",
                             "on=1 corrupt=8", "on=1 delay=1500", "on=1 trailing=~00"};
    const int32_t through = PortOpen(0, 9600);
    const int32_t mine = PortOpen(2, 9600);
    ASSERT_GE(through, 0);
    ASSERT_GE(mine, 0);
    const CallCase read{"rd_h4150_block", 4,
                        [](int32_t p, uint8_t* b) { return rd_h4150_block(p, 7, b); }};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        via.set_faults(sim::parse_faults(script));
        direct.set_faults(sim::parse_faults(script));
        // Side by side, so that both lines see the same timing.
        Outcome a1, a2, b1, b2;
        std::thread t([&] {
            a1 = run(read, through, via);
            a2 = run(read, through, via);
        });
        b1 = run(read, mine, direct);
        b2 = run(read, mine, direct);
        t.join();
        expect_same(a1, b1);
        expect_same(a2, b2);
        std::this_thread::sleep_for(200ms); // what a fault left on the line goes before the next
        via.set_faults({});
        direct.set_faults({});
    }
    PortClose(through);
    PortClose(mine);
}

TEST_F(DaemonTest, OpenRefusalsNameTheCause) {
    EXPECT_EQ(PortOpen(0, 19200), KESTREL_NO_PORT);
    EXPECT_EQ(errno, EINVAL) << "another rate than the reader's";
    setenv("KESTREL_COM4", "kestreld:nobody", 1);
    EXPECT_EQ(PortOpen(3, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(errno, ENOENT) << "no such reader";
    setenv("KESTREL_COM4", "kestreld:door?held", 1);
    EXPECT_EQ(PortOpen(3, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(errno, EINVAL) << "a malformed name";
    unsetenv("KESTREL_COM4");
    setenv("KESTREL_SOCKET", (dir.path() + "/none.sock").c_str(), 1);
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(errno, ENOENT) << "no daemon there";
}

// A daemon that stops answering (SIGSTOP) fails the call in the client's own
// time; its late reply, once it goes on, is never taken for the next call's.
TEST_F(DaemonTest, AStoppedDaemonFailsTheCallInTimeAndItsLateReplyIsNotTaken) {
    const int32_t held = PortOpen(0, 9600);
    ASSERT_GE(held, 0);
    kill(daemon->pid(), SIGSTOP);
    uint8_t data[4] = {};
    uint16_t rc = 0;
    const long long ms = elapsed_ms([&] { rc = rd_h4150_block(held, 5, data); });
    const int error = errno;
    kill(daemon->pid(), SIGCONT);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_GE(ms, 9000);
    EXPECT_LT(ms, 20000);
    ASSERT_EQ(rd_h4150_block(held, 6, data), 0);
    const uint8_t six[4] = {6, static_cast<uint8_t>(~6), 0x46, 0xC6};
    EXPECT_EQ(std::memcmp(data, six, 4), 0) << "word 6, not the late reply for word 5";
    PortClose(held);
}

TEST_F(DaemonTest, ADaemonThatGoesAwayFailsTheCallsAtOnce) {
    const int32_t through = PortOpen(0, 9600);
    ASSERT_GE(through, 0);
    kill(daemon->pid(), SIGKILL);
    daemon->stop();
    uint8_t data[4];
    for (int i = 0; i < 2; ++i) {
        uint16_t rc = 0;
        const long long ms = elapsed_ms([&] { rc = rd_h4150_block(through, 5, data); });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_LT(ms, 500);
    }
    EXPECT_EQ(PortClose(through), 0);
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(errno, ECONNREFUSED) << "the socket file is left, nobody behind it";
}

} // namespace
