// Getting back in step: against readers that need long to answer, answer
// late, drop frames while busy, refuse or ignore the probe, and a program that
// leaves a reply on its way, no call returns 0 with another call's data, and
// the handle is back in step soon after the reader answers in time again.
#include "kestrel.h"
#include "port_handles.h"
#include "pty_peer.h"
#include "reader_fixture.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::vector<uint8_t> sample_word(uint8_t w) {
    const sim::Word word = sim::ReaderModel::sample().h4150[w];
    return {word.begin(), word.end()};
}

// Words w, w+1, ... read back to back: how many came back wrong (with result
// 0, or in a failed call's buffer), how many calls failed, and the last that did.
struct Tally {
    int wrong = 0, failed = 0, last_failed = -1;
};

Tally read_words(int32_t port, int calls, uint8_t first_word) {
    Tally t;
    for (int i = 0; i < calls; ++i) {
        const auto w = static_cast<uint8_t>(first_word + i % 20);
        std::vector<uint8_t> data(4, 0xEE);
        const uint16_t r = rd_h4150_block(port, w, data.data());
        if (r == 0) {
            t.wrong += data != sample_word(w);
            continue;
        }
        ++t.failed;
        t.last_failed = i;
        t.wrong += data != std::vector<uint8_t>(4, 0xEE);
    }
    return t;
}

struct Case {
    const char* name;
    unsigned turnaround_ms; // every reply starts this long after its frame
    const char* script;     // faults of the calls' frames (and cmd=31 of the probe)
    int calls;
    int most_failed;  // at most this many calls fail, the first included
    int in_step_from; // and every call from this one on succeeds (-1: none need)
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Recovery : public ::testing::TestWithParam<Case>, public OwnReader {
  protected:
    void SetUp() override {
        sim::Options o;
        o.turnaround_ms = GetParam().turnaround_ms;
        open_reader(o, GetParam().script);
    }
    void TearDown() override { close_reader(); }
};

TEST_P(Recovery, NoCallReturnsAnotherCallsData) {
    const Case& c = GetParam();
    const Tally t = read_words(port, c.calls, 5);
    EXPECT_EQ(t.wrong, 0);
    EXPECT_LE(t.failed, c.most_failed);
    if (c.in_step_from >= 0) {
        EXPECT_LT(t.last_failed, c.in_step_from);
    }
}

// Each case is as short as it can be and still show its fault; the windows
// of the recovery (the probe's wait, the fallback's quiet line) are what keep
// their counts of wrong words at 0.
INSTANTIATE_TEST_SUITE_P(
    Reliability, Recovery,
    ::testing::Values(
        // Slow readers, one reply 1.3 s later still.
        Case{"Turnaround150Late", 150, "on=1 delay=1300", 8, 3, 4},
        Case{"Turnaround300Late", 300, "on=1 delay=1300", 8, 3, 4},
        Case{"Turnaround600Late", 600, "on=1 delay=1300", 8, 4, 5},
        Case{"Turnaround900Late", 900, "on=1 delay=1300", 8, 4, 5},
        // Slow readers and nothing else: the first call's probe waits for them.
        Case{"Turnaround900", 900, "", 3, 0, 0},
        // Late by up to 3 s; several late.
        Case{"Late3000", 0, "on=1 delay=3000", 8, 4, 5},
        Case{"TwoLate", 0, "on=1 delay=1500; on=3 delay=2500", 10, 6, 8},
        // Never answered; and dropped while busy.
        Case{"Unanswered", 0, "on=1 silent", 4, 1, 1},
        Case{"DropsWhileBusy1500", 0, "on=1 delay=1500 drop-busy", 8, 4, 5},
        Case{"DropsWhileBusy3000", 0, "on=1 delay=3000 drop-busy", 8, 5, 6},
        // Every reply later than the wait: every call fails, none lies.
        Case{"EveryReplyTooLate", 1500, "", 4, 4, -1},
        // A reader that refuses the probe: the quiet line before and after
        // (a reply late by 1050 ms must be drained, not read).
        Case{"RefusesTheProbe", 60, "cmd=31 status=05; on=1 delay=1050", 6, 2, 2},
        // One that never answers it fails every call, as a silent reader does.
        Case{"IgnoresTheProbe", 0, "cmd=31 silent", 2, 2, -1}),
    [](const auto& p) { return std::string(p.param.name); });

// A reply sent twice at once (in one piece): the bytes behind the reply fail
// that call (ENOMSG) instead of passing for the next call's reply. A copy
// that comes after the next frame went out cannot be told (docs/errors.md).
TEST(RecoveryAtOnce, AReplyTwiceFailsTheCallAndTheNextIsInStep) {
    sim::VirtualReader reader;
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    ComName com(1, reader.path());
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GE(port, 0);
    get_in_step(port);
    reader.set_faults(sim::parse_faults("on=1 trailing=~00000805FA45C5F5\\r")); // word 5's
    uint8_t data[4] = {};
    int wrong = 0, failed = 0;
    for (uint8_t w = 5; w < 15; ++w) {
        errno = 0;
        const uint16_t r = rd_h4150_block(port, w, data);
        if (r != 0) {
            ++failed;
            EXPECT_EQ(errno, ENOMSG);
        } else {
            wrong += std::vector<uint8_t>(data, data + 4) != sample_word(w);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 1);
    PortClose(port);
}

// A fresh handle's first call costs the probe's exchange and no wait; a
// reader that never answers the probe fails it after about 1000 ms, ETIMEDOUT.
TEST(RecoveryAtOnce, AFreshHandlesFirstCall) {
    sim::VirtualReader reader;
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    ComName com(1, reader.path());
    int32_t port = PortOpen(0, 9600);
    ASSERT_GE(port, 0);
    uint8_t data[4] = {};
    long long ms = elapsed_ms([&] { EXPECT_EQ(rd_h4150_block(port, 5, data), 0); });
    EXPECT_LT(ms, 90);
    EXPECT_EQ(reader.frames(), (std::vector<std::string>{"~00310600000751\r", "~002202058B\r"}));
    PortClose(port);

    reader.set_faults(sim::parse_faults("cmd=31 silent"));
    port = PortOpen(0, 9600);
    ASSERT_GE(port, 0);
    errno = 0;
    ms = elapsed_ms([&] { EXPECT_EQ(rd_h4150_block(port, 5, data), 1); });
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 1600);
    PortClose(port);
}

// A status-only reply ends when it is whole: a "no tag" to a word read is not
// waited on for the 100 ms gap.
TEST(RecoveryAtOnce, AStatusReplyEndsWhenWhole) {
    sim::VirtualReader reader; // no field: "no tag"
    ComName com(1, reader.path());
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GE(port, 0);
    get_in_step(port);
    uint8_t data[4] = {};
    uint16_t r = 0;
    const long long ms = elapsed_ms([&] { r = rd_h4150_block(port, 5, data); });
    EXPECT_NE(r, 0);
    EXPECT_LT(ms, 50);
    PortClose(port);
}

// The next program: one gives up on a reply that comes 1.3 s late and exits;
// the next opens the same reader (120 ms a command) and reads six words.
TEST(RecoveryAtOnce, TheNextProgramDoesNotTakeTheLastOnesReply) {
    sim::Options o;
    o.turnaround_ms = 120;
    sim::VirtualReader reader(o);
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    reader.set_faults(sim::parse_faults("on=1 delay=1200"));
    ComName com(1, reader.path());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int32_t p = PortOpen(0, 9600);
        uint8_t d[4];
        const uint16_t r = p < 0 ? 9 : rd_h4150_block(p, 9, d);
        _exit(r == 1 ? 0 : 1); // it gave up
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GE(port, 0);
    const Tally t = read_words(port, 6, 5);
    EXPECT_EQ(t.wrong, 0);
    EXPECT_LE(t.failed, 1);
    PortClose(port);
}

} // namespace
