// Holding and sharing: a held reader refuses others with EBUSY after their
// 1000 ms, a holder that dies lets go at once, many shared clients each get
// their own data, and a client killed in the middle of a call leaves the
// reader in step for the others.
#include "daemon_fixture.h"

#include "fault_script.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

using Word = std::array<uint8_t, 4>;

// Words 3..31 as the reader has them, read through the daemon.
std::array<Word, 32> the_words() {
    std::array<Word, 32> words{};
    const int32_t p = PortOpen(1, 9600);
    for (uint32_t w = 3; w <= 31 && p >= 0; ++w)
        rd_h4150_block(p, w, words[w].data());
    PortClose(p);
    return words;
}

TEST_F(DaemonTest, HeldReaderRefusesOthersWithEbusyAfterTheirWait) {
    const int32_t held = PortOpen(0, 9600);
    ASSERT_GE(held, 0) << std::strerror(errno);
    int error = 0;
    int32_t other = 0;
    // Another holder and a shared client: both wait their 1000 ms, then EBUSY.
    setenv("KESTREL_COM4", "kestreld:door", 1);
    for (uint32_t com : {1u, 3u}) {
        const long long ms = elapsed_ms([&] {
            other = PortOpen(com, 9600);
            error = errno;
        });
        EXPECT_EQ(other, KESTREL_NO_PORT);
        EXPECT_EQ(error, EBUSY);
        EXPECT_GE(ms, 900);
        EXPECT_LT(ms, 4000);
    }
    unsetenv("KESTREL_COM4");
    uint8_t data[4];
    EXPECT_EQ(rd_h4150_block(held, 5, data), 0) << "the holder goes on";
    EXPECT_EQ(PortClose(held), 0);
    const long long ms = elapsed_ms([&] { other = PortOpen(1, 9600); });
    EXPECT_GE(other, 0) << std::strerror(errno);
    EXPECT_LT(ms, 500) << "free once the holder closed";

    // A shared client opened first: a holder takes the reader, and the shared
    // client's next call waits, then fails with EBUSY, nothing sent.
    const int32_t holder = PortOpen(0, 9600);
    ASSERT_GE(holder, 0);
    via.clear_record();
    EXPECT_EQ(rd_h4150_block(other, 5, data), 1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(via.received(), "");
    PortClose(holder);
    EXPECT_EQ(rd_h4150_block(other, 5, data), 0);
    PortClose(other);
}

TEST_F(DaemonTest, HolderThatDiesReleasesTheReaderAtOnce) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = in_child([&] {
        const int32_t p = PortOpen(0, 9600);
        const char c = p >= 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) return 2;
        pause();
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int32_t p = PortOpen(1, 9600);
    EXPECT_EQ(p, KESTREL_NO_PORT) << "held by the child";
    kill(child, SIGKILL);
    exit_status(child);
    const long long ms = elapsed_ms([&] { p = PortOpen(0, 9600); });
    EXPECT_GE(p, 0) << std::strerror(errno);
    EXPECT_LT(ms, 500);
    PortClose(p);
    close(ready[0]);
    close(ready[1]);
}

// The H4150 word a frame reads, or -1 for another frame.
int word_read(const std::string& frame) {
    if (frame.rfind("~002202", 0) != 0 || frame.size() < 9) return -1;
    return std::stoi(frame.substr(7, 2), nullptr, 16);
}

// Many processes, each a shared client, on one instant reader. Single reads
// go to words 3..19; the buffer calls read words 20..23, and their four frames
// must reach the reader one after the other.
TEST_F(DaemonTest, ManySharedClientsEachGetTheirOwnData) {
    const std::array<Word, 32> words = the_words();
    ASSERT_NE(words[5], Word{});
    via.clear_record();
    constexpr int clients = 24, calls = 150;
    std::vector<pid_t> children;
    for (int k = 0; k < clients; ++k) {
        children.push_back(in_child([&, k] {
            const int32_t p = PortOpen(1, 9600);
            if (p < 0) return 10;
            for (int i = 0; i < calls; ++i) {
                const uint32_t w = 3 + static_cast<uint32_t>((k * 7 + i) % 17);
                Word got{};
                if (rd_h4150_block(p, w, got.data()) != 0) return 11;
                if (got != words[w]) return 12;
                // The buffer calls are whole too: no other frame comes between.
                uint8_t area[16];
                if (i % 10 == 0 && read_h4150_buffer(p, 68, sizeof area, area) != 0) return 13;
                if (i % 10 == 0 && std::memcmp(area, words[20].data(), 4) != 0) return 14;
            }
            return PortClose(p) == 0 ? 0 : 15;
        }));
    }
    for (pid_t child : children)
        EXPECT_EQ(exit_status(child), 0);
    const std::vector<std::string> frames = via.frames();
    size_t whole = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (word_read(frames[i]) != 20) continue;
        ASSERT_LT(i + 3, frames.size());
        for (int k = 1; k <= 3; ++k)
            EXPECT_EQ(word_read(frames[i + k]), 20 + k) << "frame " << i + k;
        ++whole;
    }
    EXPECT_EQ(whole, static_cast<size_t>(clients * calls / 10));
}

// The reader answers the child's frame late; the child dies meanwhile. The
// daemon finishes that exchange, and the next client's call gets its own reply.
TEST_F(DaemonTest, ClientKilledMidCallLeavesTheReaderInStep) {
    const std::array<Word, 32> words = the_words();
    for (const char* script : {"on=1 delay=600", "on=1 silent", "on=1 delay=1400"}) {
        SCOPED_TRACE(script);
        via.set_faults(sim::parse_faults(script));
        via.clear_record();
        const pid_t child = in_child([] {
            const int32_t p = PortOpen(1, 9600);
            uint8_t data[4];
            rd_h4150_block(p, 9, data);
            return 0;
        });
        ASSERT_TRUE(via.wait_frames(1, 5000ms));
        kill(child, SIGKILL);
        exit_status(child);
        const int32_t p = PortOpen(1, 9600);
        ASSERT_GE(p, 0) << std::strerror(errno);
        for (uint32_t w : {4u, 5u}) {
            Word got{};
            // The dead client's exchange may still hold the reader: EBUSY is
            // the only other answer allowed, never another call's data.
            uint16_t rc = 1;
            for (int tries = 0; tries < 5 && rc != 0; ++tries) {
                rc = rd_h4150_block(p, w, got.data());
                if (rc != 0) {
                    EXPECT_TRUE(errno == EBUSY || errno == ENOMSG) << errno;
                }
            }
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(got, words[w]);
        }
        PortClose(p);
        via.set_faults({});
    }
}

class LeaseTest : public DaemonTest {
  protected:
    void SetUp() override {
        more_args = {"--hold-lease", "500"};
        DaemonTest::SetUp();
    }
};

TEST_F(LeaseTest, AStoppedHolderIsHungUpOnAfterTheLeaseAnActiveOneIsNot) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = in_child([&] {
        const int32_t p = PortOpen(0, 9600);
        if (write(ready[1], p >= 0 ? "y" : "n", 1) != 1) return 2;
        raise(SIGSTOP);
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    std::this_thread::sleep_for(800ms);
    int32_t p = KESTREL_NO_PORT;
    const long long ms = elapsed_ms([&] { p = PortOpen(0, 9600); });
    EXPECT_GE(p, 0) << "released after the lease: " << std::strerror(errno);
    EXPECT_LT(ms, 500);
    // This holder keeps calling, more often than the lease: it keeps the reader.
    uint8_t data[4];
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(rd_h4150_block(p, 5, data), 0);
        std::this_thread::sleep_for(150ms);
    }
    PortClose(p);
    kill(child, SIGKILL);
    exit_status(child);
    close(ready[0]);
    close(ready[1]);
}

class DebugTest : public DaemonTest {
  protected:
    void SetUp() override {
        more_args = {"--debug"};
        err_path = dir.path() + "/stderr";
        DaemonTest::SetUp();
    }
    std::string log() {
        std::ifstream in(err_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(DebugTest, SighupWithoutAFileIsAnsweredWithAMessageAndNothingStops) {
    const int32_t held = PortOpen(0, 9600);
    ASSERT_GE(held, 0);
    kill(daemon->pid(), SIGHUP);
    std::this_thread::sleep_for(300ms);
    uint8_t data[4];
    EXPECT_EQ(rd_h4150_block(held, 5, data), 0) << "the client is still served";
    EXPECT_NE(log().find("kestreld: SIGHUP: no --config file to read again"), std::string::npos);
    PortClose(held);
    EXPECT_EQ(daemon->stop(), 0) << "SIGTERM still ends it, cleanly";
}

TEST_F(DebugTest, DebugLinesSayWhoDidWhatAndNeverThePassword) {
    const int32_t held = PortOpen(0, 9600);
    ASSERT_GE(held, 0);
    const uint8_t password[4] = {0xA5, 0x3C, 0x96, 0x0F};
    csc_h4150(held, password);
    uint8_t data[4];
    EXPECT_EQ(rd_h4150_block(held, 5, data), 0);
    PortClose(held);
    std::this_thread::sleep_for(200ms);
    const std::string who = "uid " + std::to_string(getuid()) + " pid " + std::to_string(getpid());
    const std::string text = log();
    EXPECT_NE(text.find(who + ": open door at 9600 baud: ok\n"), std::string::npos) << text;
    EXPECT_NE(text.find(who + ": door command 22, 1 data bytes: result 0\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(who + ": door let go\n"), std::string::npos) << text;
    for (const char* secret : {"A53C960F", "a53c960f", "A5 3C", "a5 3c"})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

} // namespace
