// The library against a reader that misbehaves: vanishing devices, signal
// storms, late and trickling replies, descriptor leaks, a holder in another
// process. Every case also bounds how long the call may take.
#include "pty_peer.h"
#include "reader_fixture.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Word w of the sample tag.
std::vector<uint8_t> word_data(uint8_t w) {
    return {w, static_cast<uint8_t>(~w), static_cast<uint8_t>(0x40 | w),
            static_cast<uint8_t>(0xC0 ^ w)};
}

std::vector<uint8_t> read_word(int32_t port, uint8_t w, uint16_t* result) {
    std::vector<uint8_t> data(4, 0xEE);
    *result = rd_h4150_block(port, w, data.data());
    return data;
}

int open_descriptors() {
    DIR* d = opendir("/proc/self/fd");
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1; // the directory's own descriptor
}

} // namespace

// ---- The device vanishes ------------------------------------------------

struct VanishCase {
    const char* name;
    const char* script;  // how the reply goes before the device is gone
    int vanish_after_ms; // > 0: vanish() from another thread after this long
    long long max_ms;    // the call returns before this, well before the 1000 ms wait ends
};

void PrintTo(const VanishCase& c, std::ostream* os) {
    *os << c.name;
}

class Vanish : public ReaderTest, public ::testing::WithParamInterface<VanishCase> {};

TEST_P(Vanish, CallFailsPromptlyAndANewDeviceOpens) {
    const VanishCase& c = GetParam();
    faults(c.script);
    std::thread unplug;
    if (c.vanish_after_ms > 0)
        unplug = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.vanish_after_ms));
            reader.vanish();
        });
    uint16_t result = 0;
    const auto ms = elapsed_ms([&] { read_word(port, 5, &result); });
    if (unplug.joinable()) unplug.join();
    EXPECT_EQ(result, 1);
    EXPECT_LT(ms, c.max_ms);

    // The dead handle keeps failing at once instead of waiting, and still closes.
    const auto again = elapsed_ms([&] { read_word(port, 5, &result); });
    EXPECT_EQ(result, 1);
    EXPECT_LT(again, 500);
    EXPECT_EQ(PortClose(port), 0);
    port = KESTREL_NO_PORT;

    sim::VirtualReader replacement;
    replacement.with_model([](sim::ReaderModel& m) { m.rf = true; });
    setenv("KESTREL_COM1", replacement.path().c_str(), 1);
    port = PortOpen(0, 9600);
    ASSERT_GE(port, 0);
    EXPECT_EQ(read_word(port, 7, &result), word_data(7));
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, Vanish,
    ::testing::Values(VanishCase{"UnpluggedDuringTheWait", "silent", 300, 700},
                      VanishCase{"UnpluggedWhileTrickling", "gap=40", 200, 600},
                      VanishCase{"HangUpAfterPartOfTheReply", "cut=5 hangup", 0, 400},
                      VanishCase{"HangUpLateWithoutAReply", "delay=400 cut=0 hangup", 0, 800}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Signals during the wait --------------------------------------------

namespace {

std::atomic<int> signals_taken{0};

void count_signal(int) {
    signals_taken.fetch_add(1, std::memory_order_relaxed);
}

// Interrupts the target thread with SIGUSR1 every period. The handler is
// installed without SA_RESTART, so every blocking call gets EINTR.
class SignalStorm {
  public:
    SignalStorm(pthread_t target, std::chrono::milliseconds period) {
        struct sigaction sa {};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
        signals_taken = 0;
        sender_ = std::thread([this, target, period] {
            while (!stop_) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(period);
            }
        });
    }
    ~SignalStorm() {
        stop_ = true;
        sender_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

  private:
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

} // namespace

struct SignalCase {
    const char* name;
    const char* script;
    uint16_t result;
    long long min_ms, max_ms;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class Signals : public ReaderTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, TimeoutsHoldWhileSignalsInterruptTheWait) {
    const SignalCase& c = GetParam();
    faults(c.script);
    uint16_t result = 0xFFFF;
    std::vector<uint8_t> data;
    long long ms = 0;
    {
        SignalStorm storm(pthread_self(), 2ms);
        ms = elapsed_ms([&] { data = read_word(port, 5, &result); });
    }
    EXPECT_EQ(result, c.result);
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LT(ms, c.max_ms);
    if (c.result == 0) {
        EXPECT_EQ(data, word_data(5));
    } else {
        EXPECT_EQ(data, std::vector<uint8_t>(4, 0xEE));
    }
    // Proof that the wait really was interrupted, not just slept through.
    if (c.min_ms >= 100) {
        EXPECT_GT(signals_taken.load(), 10);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, Signals,
    ::testing::Values(SignalCase{"ReplyAtOnce", "", 0, 0, 300},
                      SignalCase{"NoReplyStillWaitsOneSecond", "silent", 1, 950, 1600},
                      SignalCase{"SilenceAfterAShortReplyStillEndsAfterTheInterval",
                                 "raw=~00 delay=200", 3, 290, 700},
                      SignalCase{"TricklingReplyStillCompletes", "gap=40", 0, 17 * 40 - 50, 1100}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Late and repeated replies --------------------------------------------

namespace {

sim::Word sample_word(uint8_t w) {
    const auto d = word_data(w);
    return {d[0], d[1], d[2], d[3]};
}

// Runs an operation and tells whether its result is 0 and what it left is right.
struct Operation {
    const char* name;
    uint16_t (*run)(int32_t port, sim::VirtualReader& reader, bool* right);
};

uint16_t read_one_word(int32_t port, sim::VirtualReader&, bool* right) {
    std::vector<uint8_t> data(4, 0xEE);
    const uint16_t r = rd_h4150_block(port, 5, data.data());
    *right = data == word_data(5);
    return r;
}

uint16_t read_a_range(int32_t port, sim::VirtualReader&, bool* right) {
    std::vector<uint8_t> data(16, 0xEE), want;
    for (uint8_t w = 3; w <= 6; ++w) {
        const auto d = word_data(w);
        want.insert(want.end(), d.begin(), d.end());
    }
    const uint16_t r = read_h4150_buffer(port, 0, 16, data.data());
    *right = data == want;
    return r;
}

// The tag afterwards: the sample with `changed` written, nothing else.
bool tag_is(sim::VirtualReader& reader, std::array<sim::Word, 34> want) {
    return reader.with_model([&](sim::ReaderModel& m) {
        for (unsigned w = 3; w <= 31; ++w)
            if (m.h4150[w] != want[w]) return false;
        return true;
    });
}

std::array<sim::Word, 34> sample_tag() {
    std::array<sim::Word, 34> t{};
    for (uint8_t w = 3; w <= 31; ++w)
        t[w] = sample_word(w);
    return t;
}

uint16_t write_one_byte(int32_t port, sim::VirtualReader& reader, bool* right) {
    const uint16_t r = write_byte(port, 5, 0, 0x77);
    auto want = sample_tag();
    want[5][0] = 0x77;
    *right = tag_is(reader, want);
    return r;
}

uint16_t write_a_range(int32_t port, sim::VirtualReader& reader, bool* right) {
    const uint8_t src[4] = {0xA0, 0xA1, 0xA2, 0xA3}; // bytes 2..5: words 3 and 4 in part
    const uint16_t r = write_h4150_buffer(port, 2, 4, src);
    auto want = sample_tag();
    want[3][2] = 0xA0;
    want[3][3] = 0xA1;
    want[4][0] = 0xA2;
    want[4][1] = 0xA3;
    *right = tag_is(reader, want);
    return r;
}

const Operation operations[] = {
    {"rd_h4150_block", read_one_word},
    {"read_h4150_buffer", read_a_range},
    {"write_byte", write_one_byte},
    {"write_h4150_buffer", write_a_range},
};

} // namespace

// A reply to an earlier call (word 9) waits in the input when the operation
// starts: either it came after that call gave up, or the reader sent it twice.
// Read as the operation's own, it would pass word 9's data off as success.
struct StaleCase {
    const char* name;
    bool late; // else duplicated
    const Operation* operation;
};

void PrintTo(const StaleCase& c, std::ostream* os) {
    *os << c.name;
}

class StaleReply : public ReaderTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleReply, ResultZeroAlwaysMeansTheRightData) {
    const StaleCase& c = GetParam();
    uint16_t result = 0;
    if (c.late) {
        faults("on=1 delay=1500");
        read_word(port, 9, &result);
        EXPECT_EQ(result, 1);
    } else {
        faults("on=1 again=30"); // the reply comes once more, after the call
        EXPECT_EQ(read_word(port, 9, &result), word_data(9));
        EXPECT_EQ(result, 0);
    }
    ASSERT_TRUE(wait_input(port, 18)); // word 9's reply waits in the input

    bool right = false;
    result = c.operation->run(port, reader, &right);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(right) << (result == 0 ? "success with the wrong data" : "and the wrong data");
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, StaleReply,
    ::testing::Values(StaleCase{"LateBeforeReadOneWord", true, &operations[0]},
                      StaleCase{"LateBeforeReadARange", true, &operations[1]},
                      StaleCase{"LateBeforeWriteOneByte", true, &operations[2]},
                      StaleCase{"LateBeforeWriteARange", true, &operations[3]},
                      StaleCase{"DuplicatedBeforeReadOneWord", false, &operations[0]},
                      StaleCase{"DuplicatedBeforeReadARange", false, &operations[1]},
                      StaleCase{"DuplicatedBeforeWriteOneByte", false, &operations[2]},
                      StaleCase{"DuplicatedBeforeWriteARange", false, &operations[3]}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- A reply later than the next frame ------------------------------------

// A reader on a real line: it answers every frame in order, one of them late,
// the rest as they come, each character paced at the line's rate (or not).
struct LateCase {
    const char* name;
    int delay_ms;
    unsigned pace;   // 0: instant
    int most_failed; // the late call included; a reader busy for 4 s fails about one a second
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class LateReply : public ::testing::TestWithParam<LateCase>, public OwnReader {
  protected:
    void SetUp() override {
        sim::Options o;
        o.pace_baud = GetParam().pace;
        open_reader(o, "on=1 delay=" + std::to_string(GetParam().delay_ms));
    }
    void TearDown() override { close_reader(); }
};

// Words 7, 8, 9, ... read back to back after the late one: never another
// call's word, with result 0 or in a failed call's buffer, and in step again
// within three failed calls (a reader busy for longer fails the calls it does
// not answer meanwhile).
TEST_P(LateReply, NoCallReturnsAnotherCallsDataAndBackInStepSoon) {
    uint16_t result = 0;
    errno = 0;
    read_word(port, 5, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(errno, ETIMEDOUT);
    int wrong = 0, failed = 1, last_failed = 0;
    std::vector<int> errors = {errno};
    for (int i = 1; i <= 24; ++i) {
        const auto w = static_cast<uint8_t>(6 + i);
        errno = 0;
        const auto data = read_word(port, w, &result);
        if (result == 0) {
            wrong += data != word_data(w);
            continue;
        }
        errors.push_back(errno);
        ++failed;
        last_failed = i;
        wrong += data != std::vector<uint8_t>(4, 0xEE); // a late word must not be stored
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(failed, GetParam().most_failed);
    EXPECT_LT(last_failed, GetParam().most_failed);
    for (int e : errors)
        EXPECT_TRUE(e == ETIMEDOUT || e == ENOMSG || e == EPROTO || e == EBADMSG)
            << std::strerror(e);
}

// The program that gave up on the late reply closes the port, and the next
// one (or the same one, reopening) reads at once: the reply still comes, and
// a fresh handle must not take it as its own.
TEST_P(LateReply, AFreshHandleDoesNotTakeTheLateReplyAsItsOwn) {
    uint16_t result = 0;
    read_word(port, 5, &result);
    EXPECT_EQ(result, 1);
    ASSERT_EQ(PortClose(port), 0);
    port = PortOpen(0, 9600);
    ASSERT_GE(port, 0);
    int wrong = 0, failed = 1;
    for (uint8_t w = 7; w <= 12; ++w) {
        const auto data = read_word(port, w, &result);
        if (result == 0)
            wrong += data != word_data(w);
        else
            ++failed;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(failed, GetParam().most_failed);
}

// Writes after the late reply: a write that says 0 wrote its own word, and
// the tag holds nothing but words that were sent (a call that failed while
// getting in step never sent its frame).
TEST_P(LateReply, WritesAfterItWriteTheirOwnWords) {
    uint16_t result = 0;
    read_word(port, 5, &result);
    EXPECT_EQ(result, 1);
    std::vector<uint16_t> results;
    for (uint8_t w = 8; w <= 15; ++w) {
        const uint8_t data[4] = {0xA0, 0xB1, 0xC2, w};
        results.push_back(write_h4150_block(port, w, data));
    }
    const uint16_t after = write_byte(port, 16, 0, 0x77); // reads word 16 first
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().delay_ms + 200));
    const auto tag = reader->with_model([](sim::ReaderModel& m) { return m.h4150; });
    const auto sample = sample_tag();
    int failed = 1;
    for (uint8_t w = 8; w <= 15; ++w) {
        SCOPED_TRACE(int{w});
        const sim::Word written = {0xA0, 0xB1, 0xC2, w};
        if (results[w - 8] == 0)
            EXPECT_EQ(tag[w], written);
        else
            EXPECT_TRUE(tag[w] == written || tag[w] == sample[w]);
        failed += results[w - 8] != 0;
    }
    EXPECT_EQ(after, 0);
    EXPECT_EQ(tag[16][0], 0x77);
    EXPECT_LE(failed, GetParam().most_failed);
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, LateReply,
    ::testing::Values(LateCase{"Paced1010", 1010, 9600, 3}, LateCase{"Paced1500", 1500, 9600, 3},
                      LateCase{"Paced2500", 2500, 9600, 3}, LateCase{"Instant1400", 1400, 0, 3},
                      LateCase{"Instant2500", 2500, 0, 3}, LateCase{"Instant4000", 4000, 0, 5}),
    [](const auto& p) { return std::string(p.param.name); });

// After a cut or spoiled reply, or none, the rest of it or the reply itself
// may still come: the call after sends the probe first and reads up to its
// reply, one more exchange and no wait on a reader that answers at once. Its
// own frame follows, and the handle is in step.
TEST_F(ReaderTest, OutOfStepCostsOneProbeAndClearsAtOnce) {
    for (const char* script : {"on=1 cut=9", "on=1 corrupt=8", "on=1 silent"}) {
        SCOPED_TRACE(script);
        faults(script);
        uint16_t result = 0;
        read_word(port, 5, &result);
        EXPECT_NE(result, 0);
        port_entry e{};
        ASSERT_EQ(port_handle_get(port, &e), 0);
        EXPECT_NE(e.out_of_step, 0);
        reader.clear_record();
        const long long recovering = elapsed_ms([&] {
            EXPECT_EQ(read_word(port, 6, &result), word_data(6));
            EXPECT_EQ(result, 0);
        });
        EXPECT_LT(recovering, 90);
        EXPECT_EQ(sent(), (std::vector<std::string>{"~00310600000751\r", "~002202068C\r"}));
        ASSERT_EQ(port_handle_get(port, &e), 0);
        EXPECT_EQ(e.out_of_step, 0);
    }
}

// A reader that ends every reply with CR LF (or a line that idles with NUL):
// what follows a reply is no reply behind it, so one failure does not keep
// the handle out of step for good.
TEST_F(ReaderTest, LineEndingsAfterTheReplyAreNoReplyBehindIt) {
    faults("on=1 silent; trailing=\\n\\x00");
    uint16_t result = 0;
    read_word(port, 5, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(read_word(port, 6, &result), word_data(6));
    EXPECT_EQ(result, 0);
    port_entry e{};
    ASSERT_EQ(port_handle_get(port, &e), 0);
    EXPECT_EQ(e.out_of_step, 0);
}

// A line that never goes quiet: no probe's reply comes among the noise, and
// the call fails after the probe's wait with ETIMEDOUT, its own frame unsent.
// On a handle whose reader refuses probes the drain gives up after a read's
// wait: ENOMSG, nothing sent.
TEST(OutOfStep, LineThatNeverGoesQuietFailsWithoutSending) {
    for (const auto& [mark, error, out] :
         {std::tuple{1, ETIMEDOUT, "~00310600000751\r"}, std::tuple{0x60, ENOMSG, ""}}) {
        SCOPED_TRACE(mark);
        PtyPeer peer;
        ComName com(1, peer.path());
        const int32_t port = PortOpen(0, 9600);
        ASSERT_GE(port, 0);
        ASSERT_EQ(port_handle_set_out_of_step(port, mark), 0);
        std::atomic<bool> stop{false};
        std::thread noise([&] {
            while (!stop) {
                peer.send("#");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        errno = 0;
        uint16_t result = 0;
        const long long ms = elapsed_ms([&] { result = PowerOn(port); });
        stop = true;
        noise.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(errno, error);
        EXPECT_GE(ms, 950);
        EXPECT_LT(ms, 1600);
        EXPECT_EQ(peer.drain(), out); // the call's own frame never went out
        EXPECT_EQ(PortClose(port), 0);
    }
}

// ---- Trickling replies -------------------------------------------------

// One character every 90 ms stays under the 100 ms interval: the read goes on
// as long as the 1000 ms wait allows. Ten characters fit (810 ms), eighteen
// do not (1530 ms): the wait gives up and the rest is left in the input.
class Trickle : public ReaderTest {};

TEST_F(Trickle, ReplyContinuesUntilTheWaitEnds) {
    faults("on=1 gap=90; on=2 gap=90");
    long long ms = elapsed_ms([&] { EXPECT_EQ(PowerOn(port), 0); });
    EXPECT_GE(ms, 9 * 90 - 50);
    EXPECT_LT(ms, 1000 + 300);

    uint16_t result = 0;
    std::vector<uint8_t> data;
    ms = elapsed_ms([&] { data = read_word(port, 5, &result); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(data, std::vector<uint8_t>(4, 0xEE));
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 1600);
}

// ---- Descriptors and exclusive access -----------------------------------

TEST(Descriptors, TenThousandOpenCloseCyclesAndFailedOpensLeaveNoneBehind) {
    sim::VirtualReader reader;
    setenv("KESTREL_COM1", reader.path().c_str(), 1);
    setenv("KESTREL_COM2", "/dev/null", 1);                // not a serial line
    setenv("KESTREL_COM3", "/dev/kestrel-no-such-tty", 1); // missing
    const int before = open_descriptors();
    for (int i = 0; i < 10000; ++i) {
        const int32_t port = PortOpen(0, 9600);
        ASSERT_GE(port, 0) << "cycle " << i;
        ASSERT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT); // busy
        ASSERT_EQ(PortClose(port), 0);
        ASSERT_EQ(PortOpen(0, 0), KESTREL_NO_PORT); // refused rate
        ASSERT_EQ(PortOpen(1, 9600), KESTREL_NO_PORT);
        ASSERT_EQ(PortOpen(2, 9600), KESTREL_NO_PORT);
        ASSERT_EQ(PortOpen(8, 9600), KESTREL_NO_PORT);
    }
    EXPECT_EQ(open_descriptors(), before);
    for (const char* name : {"KESTREL_COM1", "KESTREL_COM2", "KESTREL_COM3"})
        unsetenv(name);
}

// The lock belongs to the open device, so a holder that dies without closing
// (SIGKILL) frees the port for everyone else.
TEST(Exclusive, PortHeldByAnotherProcessIsRefusedUntilThatProcessDies) {
    sim::VirtualReader reader;
    setenv("KESTREL_COM1", reader.path().c_str(), 1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char held = PortOpen(0, 9600) >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &held, 1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    close(ready[0]);
    EXPECT_EQ(held, 'y');

    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const int32_t port = PortOpen(0, 9600);
    EXPECT_GE(port, 0);
    PortClose(port);
    unsetenv("KESTREL_COM1");
}
