// The transaction routine: the command codes and the frames it builds, each
// check of a reply against the virtual reader's scripted answers, stale input
// dropped right before the frame, and the errno each failure leaves.
#include "frame.h"
#include "pty_peer.h"
#include "reader_fixture.h"
#include "transaction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

using namespace kestrel;

namespace {

std::string built(uint8_t command, std::vector<uint8_t> data) {
    char out[frame_length(max_frame_data)];
    make_frame(command, static_cast<uint16_t>(data.size()), data.data(), out);
    return std::string(out, frame_length(static_cast<uint16_t>(data.size())));
}

} // namespace

TEST(CommandCodes, AreTheOneTwentyEightCharacterText) {
    EXPECT_STREQ(command_codes, "2526202122232724283031323334");
}

TEST(MakeFrame, WorkedFrames) {
    EXPECT_EQ(built(cmd_power_on, {}), frame("~00250027"));
    EXPECT_EQ(built(cmd_power_off, {}), frame("~00260028"));
    EXPECT_EQ(built(cmd_beep, {0x01}), frame("~002702018C"));
    EXPECT_EQ(built(cmd_h4150_read, {0x05}), frame("~002202058B"));
    EXPECT_EQ(built(cmd_h4150_write, {0x05, 0x12, 0x34, 0x56, 0x78}), frame("~00210A05123456783D"));
}

TEST(MakeFrame, LengthFieldCountsDataCharacters) {
    for (auto [n, field] :
         {std::pair{1, "02"}, {4, "08"}, {5, "0A"}, {8, "10"}, {11, "16"}, {50, "64"}}) {
        const std::string f = built(cmd_unused, std::vector<uint8_t>(static_cast<size_t>(n), 0xAB));
        EXPECT_EQ(f.substr(5, 2), field) << n;
        EXPECT_EQ(f.size(), 10u + 2u * static_cast<unsigned>(n));
        EXPECT_EQ(f.back(), '\r');
    }
}

// The transaction on the wire, with the reply the reader's script makes: the
// result, the destination and the errno it leaves.
struct ReplyCase {
    const char* script; // fault script for the reply ("" = the reader's own)
    StatusReport status;
    uint16_t result;
    const char* dest; // the four destination bytes afterwards, as hex (prefilled EE)
    int error;        // errno afterwards (set to -1 before: success leaves it so)
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << '"' << c.script
        << (c.status == StatusReport::as_status_byte ? "\" with reader status" : "\"");
}

class Transaction : public ReaderTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Transaction, ExaminesTheWholeReplyInOrder) {
    const ReplyCase& c = GetParam();
    faults(c.script);
    const uint8_t word = 5;
    uint8_t dest[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    errno = -1;
    EXPECT_EQ(transact(port, {cmd_h4150_read, &word, 1, dest, 4, c.status}), c.result);
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
    char hex[8];
    HexToAsc(dest, hex, 4);
    EXPECT_EQ(std::string(hex, 8), c.dest);
    EXPECT_EQ(sent(), std::vector{frame("~002202058B")});
}

INSTANTIATE_TEST_SUITE_P(
    Table, Transaction,
    ::testing::Values(
        ReplyCase{"raw=~0000081234ABCDFC\\r", StatusReport::as_three, 0, "1234ABCD", -1},
        ReplyCase{"raw=~0000081234abcdFC\\r", StatusReport::as_three, 3, "EEEEEEEE",
                  EBADMSG}, // sum of other letters
        ReplyCase{"lower", StatusReport::as_three, 0, "05FA45C5", -1},
        ReplyCase{"first=#", StatusReport::as_three, 3, "EEEEEEEE", EBADMSG},
        ReplyCase{"first=# status=01", StatusReport::as_status_byte, 3, "EEEEEEEE",
                  EBADMSG},                                                      // "~" first
        ReplyCase{"corrupt=15", StatusReport::as_three, 3, "EEEEEEEE", EBADMSG}, // checksum digit
        ReplyCase{"corrupt=6", StatusReport::as_three, 3, "EEEEEEEE", EBADMSG},  // length field
        ReplyCase{"corrupt=17/0C", StatusReport::as_three, 3, "EEEEEEEE", EBADMSG}, // no final CR
        ReplyCase{"raw=~0000081234ABCDxx\\r", StatusReport::as_three, 3, "EEEEEEEE", EBADMSG},
        ReplyCase{"raw=~00000020\\r", StatusReport::as_three, 1, "EEEEEEEE", EBADMSG}, // CR not hex
        ReplyCase{"status=01", StatusReport::as_three, 3, "EEEEEEEE", EPERM},
        ReplyCase{"status=01", StatusReport::as_status_byte, 1, "EEEEEEEE", EPERM},
        ReplyCase{"status=0A", StatusReport::as_status_byte, 10, "EEEEEEEE", EPERM},
        ReplyCase{"status=0a", StatusReport::as_status_byte, 10, "EEEEEEEE", EPERM},
        ReplyCase{"status=FF", StatusReport::as_status_byte, 255, "EEEEEEEE", EPERM},
        ReplyCase{"raw=~000A0031\\r", StatusReport::as_status_byte, 10, "EEEEEEEE",
                  EPERM}, // status only
        ReplyCase{"status=0G", StatusReport::as_status_byte, 3, "EEEEEEEE", EBADMSG},
        ReplyCase{"data=12G4", StatusReport::as_three, 1, "12EEEEEE", EBADMSG},   // partial decode
        ReplyCase{"raw=~0000\\r", StatusReport::as_three, 1, "EEEEEEEE", EPROTO}, // cut short
        ReplyCase{"cut=17", StatusReport::as_three, 3, "EEEEEEEE", EPROTO},       // all but the CR
        ReplyCase{"silent", StatusReport::as_three, 1, "EEEEEEEE", ETIMEDOUT}));

TEST_F(ReaderTest, NoAnswerGivesOneAfterAboutASecond) {
    faults("silent");
    const auto ms = elapsed_ms([&] {
        EXPECT_EQ(transact(port, {cmd_power_on, nullptr, 0, nullptr, 0, StatusReport::as_three}),
                  1);
    });
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 1600);
}

// Characters right behind a reply (a reply longer than its frame, or sent
// twice) mean the line is out of step: that call fails with ENOMSG and the
// next gets back in step. Characters that come later are dropped before the
// next frame: never read as the next reply.
TEST_F(ReaderTest, CharactersBehindAReplyFailItAndLaterOnesAreDropped) {
    const Exchange power_on{cmd_power_on, nullptr, 0, nullptr, 0, StatusReport::as_three};
    faults("on=1 trailing=XY");
    errno = 0;
    EXPECT_EQ(transact(port, power_on), 1);
    EXPECT_EQ(errno, ENOMSG);
    faults("on=1 again=50");
    EXPECT_EQ(transact(port, power_on), 0); // its reply comes once more, later
    ASSERT_TRUE(wait_input(port, 10));
    faults("status=01"); // read as the next reply it would give 0
    EXPECT_EQ(transact(port, power_on), 3);
    EXPECT_EQ(pending_input(port), 0);
}

// The late reply differs from the next one (status 01), so reading it as the
// next call's reply would show as 3.
TEST_F(ReaderTest, LateReplyIsDroppedBeforeTheNextFrame) {
    faults("on=1 delay=1500 status=01");
    const Exchange power_on{cmd_power_on, nullptr, 0, nullptr, 0, StatusReport::as_three};
    EXPECT_EQ(transact(port, power_on), 1);
    ASSERT_TRUE(wait_input(port, 10)); // the late reply is waiting in the input
    EXPECT_EQ(transact(port, power_on), 0);
    EXPECT_EQ(pending_input(port), 0);
}

// The same with a bare peer: a well-formed reply for another word already waits
// in the line; the reader answers the frame only once it has come.
TEST(StaleInput, IsDroppedRightBeforeTheFrame) {
    PtyPeer peer;
    ComName com(1, peer.path());
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GE(port, 0);
    peer.send("~00000811111111B0\r");
    ASSERT_TRUE(wait_input(port, 18));
    std::string frame_seen;
    std::thread reader([&] {
        peer.answer_probe(); // a fresh handle: the stale reply is read and dropped before it
        frame_seen = peer.take(12);
        peer.send("~00000805FA45C5F5\r");
    });
    uint8_t data[4] = {};
    EXPECT_EQ(rd_h4150_block(port, 5, data), 0);
    reader.join();
    EXPECT_EQ(frame_seen, frame("~002202058B"));
    EXPECT_EQ(sim::hex(data), "05FA45C5");
    EXPECT_EQ(PortClose(port), 0);
}

// ---- errno ---------------------------------------------------------------------

// Every failure class leaves its errno; a call that succeeds leaves errno as it
// was before it (here a value no call sets).
TEST_F(ReaderTest, EveryFailureLeavesItsErrno) {
    uint8_t d[4] = {};
    const struct {
        const char* what;
        const char* script;
        std::function<uint16_t()> call;
        uint16_t result;
        std::vector<int> errors; // any of these
    } cases[] = {
        {"word refused", "", [&] { return rd_h4150_block(port, 2, d); }, 1, {EINVAL}},
        {"block refused", "", [&] { return Em4469_ReadBlock(port, 3, d); }, 1, {EINVAL}},
        {"range refused", "", [&] { return read_h4150_buffer(port, 0, 0, d); }, 2, {EINVAL}},
        {"EEPROM refused", "", [&] { return read_eep_buffer(port, 32, 0, 4, d); }, 1, {EINVAL}},
        {"not a handle", "", [&] { return PowerOn(port + 1000); }, 1, {EBADF}},
        {"no reply", "silent", [&] { return PowerOn(port); }, 1, {ETIMEDOUT}},
        {"cut short", "cut=5", [&] { return PowerOn(port); }, 3, {EPROTO}},
        {"spoiled", "corrupt=8", [&] { return rd_h4150_block(port, 5, d); }, 3, {EBADMSG}},
        {"not hex", "data=12G4", [&] { return rd_h4150_block(port, 5, d); }, 1, {EBADMSG}},
        {"refused", "status=01", [&] { return PowerOn(port); }, 3, {EPERM}},
        {"refused, status", "status=06", [&] { return rd_h4150_block(port, 5, d); }, 6, {EPERM}},
        {"refused in a range",
         "status=06",
         [&] { return read_h4150_buffer(port, 0, 4, d); },
         3,
         {EPERM}},
        {"hang-up",
         "delay=300 cut=0 hangup",
         [&] { return PowerOn(port); },
         1,
         {EIO, ENXIO, ENODEV}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        faults(c.script);
        errno = 0;
        EXPECT_EQ(c.call(), c.result);
        const int error = errno;
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end())
            << std::strerror(error);
        if (c.script[0] == '\0' || std::string(c.what) == "hang-up") continue;
        faults(""); // the next call succeeds: errno untouched
        errno = 12345;
        EXPECT_EQ(PowerOn(port), 0);
        EXPECT_EQ(errno, 12345);
    }
    // The line is gone: writing fails as the system says.
    errno = 0;
    EXPECT_EQ(PowerOn(port), 1);
    EXPECT_TRUE(errno == EIO || errno == ENXIO || errno == ENODEV) << std::strerror(errno);
}

// A reply 2.5 s late: the call that sent its frame and the one whose probe it
// outlasted fail; the next finds the probe's reply behind it and is in step.
TEST_F(ReaderTest, LateReplyCostsTheCallsItOutlastsAndNoMore) {
    faults("on=1 delay=2500");
    std::vector<int> errors;
    for (int i = 0; i < 4; ++i) {
        errno = 0;
        const uint16_t r = PowerOn(port);
        errors.push_back(r == 0 ? 0 : errno);
    }
    EXPECT_EQ(errors, (std::vector<int>{ETIMEDOUT, ETIMEDOUT, 0, 0}));
}

// Success of the port calls leaves errno alone too.
TEST(PortErrno, OpenAndCloseThatSucceedLeaveErrno) {
    PtyPeer peer;
    ComName com(1, peer.path());
    errno = 12345;
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GT(port, 0);
    EXPECT_EQ(errno, 12345);
    EXPECT_EQ(PortClose(port), 0);
    EXPECT_EQ(errno, 12345);
    EXPECT_EQ(PortClose(port), 1);
    EXPECT_EQ(errno, EBADF);
}
