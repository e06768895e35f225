// A virtual reader on a pseudo-terminal, opened through the library as COM1.
#pragma once

#include "kestrel.h"
#include "port_handles.h"
#include "virtual_reader.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

inline std::string frame(const char* text) {
    return std::string(text) + "\r";
}

// A reply of exactly these bytes, to every frame.
inline sim::Fault raw_reply(std::string bytes) {
    sim::Fault f;
    f.raw = std::move(bytes);
    return f;
}

// A fresh handle's first call sends the probe that gets it in step; tests
// that look at one call's frame start after it.
inline void get_in_step(int32_t port) {
    ASSERT_EQ(read_eep_buffer(port, 0, 0, 0, nullptr), 0);
}

// A four-byte operation: a word, block or password call with its buffer.
using Buffer = std::array<uint8_t, 4>;
using Call = uint16_t (*)(int32_t, uint8_t*);

// One worked frame: the call, its buffer, the exact frame, the result, and the
// buffer afterwards as hex.
struct FrameCase {
    const char* what;
    Call call;
    Buffer buffer;
    const char* frame;
    uint16_t result;
    const char* after;
};

class ReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
        setenv("KESTREL_COM1", reader.path().c_str(), 1);
        port = PortOpen(0, 9600);
        ASSERT_GE(port, 0) << "cannot open " << reader.path();
        get_in_step(port);
        reader.clear_record();
    }
    void TearDown() override {
        if (port >= 0) PortClose(port);
        unsetenv("KESTREL_COM1");
    }

    // The fault script in its text form, e.g. "on=2 status=01". A handle that
    // an earlier script left out of step first gets back in step without one
    // (its frames are not recorded), so the script meets the call's own frame.
    void faults(const char* script) {
        port_entry e{};
        if (port_handle_get(port, &e) == 0 && e.out_of_step != 0) {
            reader.set_faults({});
            for (int i = 0; i < 3 && e.out_of_step != 0; ++i) {
                uint8_t block[1];
                read_eep_buffer(port, 0, 0, 1, block);
                port_handle_get(port, &e);
            }
            reader.clear_record();
        }
        reader.set_faults(sim::parse_faults(script));
    }

    std::vector<std::string> sent() const { return reader.frames(); }

    // Runs each case on its own record and checks the wire, result and buffer.
    template <size_t N> void check_frames(const FrameCase (&cases)[N]) {
        for (const FrameCase& c : cases) {
            SCOPED_TRACE(c.what);
            reader.clear_record();
            Buffer b = c.buffer;
            EXPECT_EQ(c.call(port, b.data()), c.result);
            EXPECT_EQ(reader.received(), frame(c.frame));
            EXPECT_EQ(sim::hex(b), c.after);
        }
    }

    sim::VirtualReader reader;
    int32_t port = KESTREL_NO_PORT;
};

// A reader of the test's own options (a pace, a turnaround), its field on,
// opened as COM1 with a fault script; for parameterised fixtures.
class OwnReader {
  protected:
    void open_reader(const sim::Options& options, const std::string& script) {
        reader = std::make_unique<sim::VirtualReader>(options);
        reader->with_model([](sim::ReaderModel& m) { m.rf = true; });
        setenv("KESTREL_COM1", reader->path().c_str(), 1);
        port = PortOpen(0, 9600);
        ASSERT_GE(port, 0);
        reader->set_faults(sim::parse_faults(script));
    }
    void close_reader() {
        PortClose(port);
        unsetenv("KESTREL_COM1");
    }
    std::unique_ptr<sim::VirtualReader> reader;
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

// The system descriptor behind a Port handle (-1 when it is not open): a
// handle is not a descriptor.
inline int fd_of(int32_t port) {
    port_entry e{};
    return port_handle_get(port, &e) == 0 ? static_cast<int>(e.os) : -1;
}

// Characters waiting in the port's input.
inline int pending_input(int32_t port) {
    int n = -1;
    return ioctl(fd_of(port), FIONREAD, &n) == 0 ? n : -1;
}

// Waits until at least n characters wait in the port's input (false after 5 s).
inline bool wait_input(int32_t port, int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pending_input(port) < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
