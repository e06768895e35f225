// Eight ports driven at once from eight threads, each with a reader of its own
// whose tag holds contents that name the port: any cross-talk between calls on
// different ports shows up as a wrong byte or a frame at the wrong reader.
// Then handles opened, closed and used from many threads at once, and the
// handle table itself raced.
#include "kestrel.h"
#include "port_handles.h"
#include "virtual_reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int ports = 8;

// KESTREL_CONCURRENCY_ITERATIONS overrides the count (the ThreadSanitizer run
// uses fewer: every instrumented syscall there costs tens of microseconds).
int iterations() {
    const char* v = std::getenv("KESTREL_CONCURRENCY_ITERATIONS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 10000;
}

uint8_t word_for(int port, int i) {
    return static_cast<uint8_t>(3 + (i * 7 + port) % 29);
}

// Word w of reader k: the sample's first three bytes, then k.
// Built by appending: GCC 12 warns (-Wrestrict) on "literal" + string for armhf.
std::string com_variable(int k) {
    std::string name = "KESTREL_COM";
    name += std::to_string(k);
    return name;
}

std::array<uint8_t, 4> contents(int k, uint8_t w) {
    return {w, static_cast<uint8_t>(~w), static_cast<uint8_t>(0x40 | w), static_cast<uint8_t>(k)};
}

std::string read_frame(uint8_t w) {
    char f[16];
    const char* digits = "0123456789ABCDEF";
    const char word[2] = {digits[w >> 4], digits[w & 15]};
    unsigned sum = 0;
    for (char c : std::string("002202") + word[0] + word[1])
        sum += static_cast<uint8_t>(c);
    std::snprintf(f, sizeof f, "~002202%c%c%02X\r", word[0], word[1], sum & 0xFF);
    return f;
}

// "ETIMEDOUT", or the number where the C library has no name for it.
std::string errno_name(int error) {
    const char* name = strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

struct Outcome {
    int32_t port = KESTREL_NO_PORT;
    int done = 0;
    int wrong = 0;
    std::string first_wrong;
};

} // namespace

TEST(Concurrency, EightPortsOnEightThreadsNeverMixTheirReplies) {
    const int n = iterations();
    std::vector<std::unique_ptr<sim::VirtualReader>> readers;
    for (int k = 1; k <= ports; ++k) {
        readers.push_back(std::make_unique<sim::VirtualReader>());
        readers.back()->with_model([k](sim::ReaderModel& m) {
            m.rf = true;
            for (uint8_t w = 3; w <= 31; ++w) {
                const auto c = contents(k, w);
                std::copy(c.begin(), c.end(), m.h4150[w].begin());
            }
        });
        const std::string name = std::string("KESTREL_COM").append(std::to_string(k));
        setenv(name.c_str(), readers.back()->path().c_str(), 1);
    }

    std::array<Outcome, ports> outcome;
    std::vector<std::thread> threads;
    for (int k = 1; k <= ports; ++k) {
        threads.emplace_back([k, n, &out = outcome[k - 1]] {
            out.port = PortOpen(static_cast<uint32_t>(k - 1), 9600);
            if (out.port < 0) return;
            for (int i = 0; i < n; ++i) {
                const uint8_t w = word_for(k, i);
                std::array<uint8_t, 4> data{};
                const uint16_t r = rd_h4150_block(out.port, w, data.data());
                ++out.done;
                if (r != 0 || data != contents(k, w)) {
                    const int error = errno;
                    if (out.wrong++ == 0)
                        out.first_wrong = "call " + std::to_string(i) + " word " +
                                          std::to_string(w) + " result " + std::to_string(r) +
                                          " errno " + errno_name(error) + " word came back " +
                                          std::to_string(data[0]);
                }
            }
            PortClose(out.port);
        });
    }
    for (auto& t : threads)
        t.join();

    for (int k = 1; k <= ports; ++k) {
        const Outcome& out = outcome[k - 1];
        SCOPED_TRACE("COM" + std::to_string(k));
        ASSERT_GE(out.port, 0);
        EXPECT_EQ(out.done, n);
        EXPECT_EQ(out.wrong, 0) << "first: " << out.first_wrong;
        // Each reader saw exactly its own thread's frames, in order, after the
        // fresh handle's probe.
        const auto frames = readers[k - 1]->frames();
        ASSERT_EQ(frames.size(), static_cast<size_t>(n) + 1);
        int misplaced = 0;
        for (int i = 0; i < n; ++i)
            misplaced += frames[static_cast<size_t>(i) + 1] != read_frame(word_for(k, i));
        EXPECT_EQ(misplaced, 0);
        unsetenv(com_variable(k).c_str());
    }
}

// Sixteen threads, two per COM number, open, read, close and then try their
// closed handle again, all at once: a closed handle never reads anything
// (whichever port now has its old descriptor), and an open one reads its own
// reader only. Each thread's first round reads as a fresh handle does (out
// of step, the drain and the listening after the reply); the later rounds
// start in step, so that many rounds of opens and closes fit in a few seconds.
TEST(Concurrency, OpenCloseRaceNeverLetsAStaleHandleRead) {
    const int rounds = std::max(100, iterations() / 5);
    std::vector<std::unique_ptr<sim::VirtualReader>> readers;
    for (int k = 1; k <= ports; ++k) {
        readers.push_back(std::make_unique<sim::VirtualReader>());
        readers.back()->with_model([k](sim::ReaderModel& m) {
            m.rf = true;
            for (uint8_t w = 3; w <= 31; ++w) {
                const auto c = contents(k, w);
                std::copy(c.begin(), c.end(), m.h4150[w].begin());
            }
        });
        setenv(com_variable(k).c_str(), readers.back()->path().c_str(), 1);
    }
    std::atomic<int> stale_reads{0}, wrong{0}, opened{0};
    std::mutex first_mutex;
    std::string first_wrong;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * ports; ++t) {
        threads.emplace_back([&, t] {
            const int k = t % ports + 1;
            bool fresh = true;
            for (int i = 0; i < rounds; ++i) {
                const int32_t port = PortOpen(static_cast<uint32_t>(k - 1), 9600);
                if (port < 0) continue; // the other thread of this COM number holds it
                ++opened;
                if (!fresh) port_handle_set_out_of_step(port, 0);
                fresh = false;
                const uint8_t w = word_for(k, i);
                std::array<uint8_t, 4> data{};
                const uint16_t r = rd_h4150_block(port, w, data.data());
                if (r != 0 || data != contents(k, w)) {
                    const int error = errno;
                    std::lock_guard<std::mutex> lock(first_mutex);
                    if (wrong++ == 0)
                        first_wrong = "COM" + std::to_string(k) + " word " + std::to_string(w) +
                                      " result " + std::to_string(r) + " errno " +
                                      errno_name(error) + " word came back " +
                                      std::to_string(data[0]);
                }
                PortClose(port);
                std::array<uint8_t, 4> stale{};
                if (rd_h4150_block(port, w, stale.data()) == 0) ++stale_reads;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int k = 1; k <= ports; ++k)
        unsetenv(com_variable(k).c_str());
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(stale_reads.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << "first: " << first_wrong;
}

// A call on a handle that another thread closes meanwhile (outside the
// contract, but a closed handle must never reach another port) must not
// touch the fresh handle that took its slot. Each opener adds a handle, checks
// that it starts marked out of step before anyone else can know it, makes it
// known, and removes it; the clearers keep clearing the mark of whatever
// handle was made known last. The handles hold no descriptor: nothing here
// reaches the system, so millions of slot reuses fit in a second or two.
TEST(Concurrency, ACallOnAClosedHandleNeverMarksTheHandleInItsSlot) {
    constexpr int openers = 2;
    constexpr int clearers_each = 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    const int cycles = 100 * iterations(); // at most; the time limit ends it first under TSan
    std::array<std::atomic<int32_t>, openers> known{};
    std::atomic<bool> done{false};
    std::atomic<int> unmarked{0}, full{0}, reused{0};
    std::vector<std::thread> threads;
    for (int o = 0; o < openers; ++o) {
        for (int c = 0; c < clearers_each; ++c) {
            threads.emplace_back([&, o] {
                while (!done.load()) {
                    const int32_t h = known[o].load();
                    if (h > 0) port_handle_set_out_of_step(h, 0);
                }
            });
        }
        threads.emplace_back([&, o] {
            for (int i = 0; i < cycles; ++i) {
                if ((i & 1023) == 0 && std::chrono::steady_clock::now() > until) break;
                const int32_t h =
                    port_handle_add(1000 + o, 0, static_cast<unsigned>(o + 1), nullptr);
                if (h <= 0) {
                    ++full;
                    continue;
                }
                ++reused;
                port_entry e{};
                if (port_handle_get(h, &e) != 0 || e.out_of_step != 1) ++unmarked;
                known[o].store(h);
                port_handle_remove(h, nullptr);
            }
        });
    }
    for (int o = 0; o < openers; ++o)
        threads[static_cast<size_t>(o * (clearers_each + 1) + clearers_each)].join();
    done = true;
    for (auto& th : threads)
        if (th.joinable()) th.join();
    EXPECT_GT(reused.load(), openers * 1000);
    EXPECT_EQ(full.load(), 0);
    EXPECT_EQ(unmarked.load(), 0) << "of " << reused.load()
                                  << " fresh handles, these did not start out of step";
}
