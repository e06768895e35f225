// Eight ports driven at once from eight threads, each with a reader of its own
// whose tag holds contents that name the port: any cross-talk between calls on
// different ports shows up as a wrong byte or a frame at the wrong reader.
#include "kestrel.h"
#include "virtual_reader.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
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
                    if (out.wrong++ == 0)
                        out.first_wrong = "call " + std::to_string(i) + " word " +
                                          std::to_string(w) + " result " + std::to_string(r);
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
        // Each reader saw exactly its own thread's frames, in order.
        const auto frames = readers[k - 1]->frames();
        ASSERT_EQ(frames.size(), static_cast<size_t>(n));
        int misplaced = 0;
        for (int i = 0; i < n; ++i)
            misplaced += frames[i] != read_frame(word_for(k, i));
        EXPECT_EQ(misplaced, 0);
        unsetenv(("KESTREL_COM" + std::to_string(k)).c_str());
    }
}
