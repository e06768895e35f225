// A virtual reader on a pseudo-terminal, opened through the library as COM1.
#pragma once

#include "kestrel.h"
#include "virtual_reader.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;

inline std::string frame(const char* text) { return std::string(text) + "\r"; }

class ReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
        setenv("KESTREL_COM1", reader.path().c_str(), 1);
        port = PortOpen(0, 9600);
        ASSERT_GE(port, 0) << "cannot open " << reader.path();
    }
    void TearDown() override {
        if (port >= 0) PortClose(port);
        unsetenv("KESTREL_COM1");
    }

    // The fault script in its text form, e.g. "on=2 status=01".
    void faults(const char* script) { reader.set_faults(sim::parse_faults(script)); }

    std::vector<std::string> sent() const { return reader.frames(); }

    sim::VirtualReader reader;
    int32_t port = KESTREL_NO_PORT;
};

// Milliseconds that f takes.
template <class F> long long elapsed_ms(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}
