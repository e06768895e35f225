// The library against a reader that misbehaves: vanishing devices, signal
// storms, late and trickling replies, descriptor leaks, a holder in another
// process. Every case also bounds how long the call may take.
#include "reader_fixture.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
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
    [](const auto& info) { return std::string(info.param.name); });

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
    if (c.result == 0)
        EXPECT_EQ(data, word_data(5));
    else
        EXPECT_EQ(data, std::vector<uint8_t>(4, 0xEE));
    // Proof that the wait really was interrupted, not just slept through.
    if (c.min_ms >= 100) EXPECT_GT(signals_taken.load(), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, Signals,
    ::testing::Values(SignalCase{"ReplyAtOnce", "", 0, 0, 300},
                      SignalCase{"NoReplyStillWaitsOneSecond", "silent", 1, 950, 1600},
                      SignalCase{"SilenceAfterAShortReplyStillEndsAfterTheInterval",
                                 "raw=~00 delay=200", 3, 290, 700},
                      SignalCase{"TricklingReplyStillCompletes", "gap=40", 0, 17 * 40 - 50, 1100}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Late and trickling replies -----------------------------------------

struct LateCase {
    const char* name;
    int delay_ms; // the first reply comes this late, after the library gave up
    int pause_ms; // before the next call
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class LateReply : public ReaderTest, public ::testing::WithParamInterface<LateCase> {};

// Nothing is flushed before a send, so each call reads the reply before its own.
TEST_P(LateReply, IsReadAsTheNextCallsReply) {
    const LateCase& c = GetParam();
    faults(("on=1 delay=" + std::to_string(c.delay_ms)).c_str());
    uint16_t result = 0;
    const auto ms = elapsed_ms([&] { read_word(port, 5, &result); });
    EXPECT_EQ(result, 1);
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 1600);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));

    EXPECT_EQ(read_word(port, 6, &result), word_data(5)); // word 5's late reply
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_word(port, 7, &result), word_data(6)); // and so on, one behind
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(reader.wait_frames(3, 1s));
    EXPECT_EQ(sent(),
              (std::vector{frame("~002202058B"), frame("~002202068C"), frame("~002202078D")}));
}

INSTANTIATE_TEST_SUITE_P(Reliability, LateReply,
                         ::testing::Values(LateCase{"ArrivesBeforeTheNextCall", 1200, 400},
                                           LateCase{"ArrivesDuringTheNextCallsWait", 1150, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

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
