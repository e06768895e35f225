// The virtual reader itself: its fault script's text form, and shutting down
// while the line is jammed.
#include "reader_fixture.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unistd.h>

TEST(FaultScript, EscapesInText) {
    const struct {
        const char* script;
        const char* raw;
    } cases[] = {
        {"raw=\\x41\\x7e\\r", "A~\r"},
        {"raw=~00\\s\\n", "~00 \n"},
        {"raw=\\xFF", "\xFF"},
        {"raw=ab\\", "ab\\"}, // a lone backslash at the end stays as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto f = sim::parse_faults(c.script);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].raw, c.raw);
    }
}

// Malformed text is refused with a message that names the item, never taken
// half-way or thrown as a bare library exception.
TEST(FaultScript, MalformedTextNamesTheItem) {
    for (const char* script : {"raw=\\x", "raw=ab\\x4", "raw=\\x1Z", "raw=\\xZZ", "raw=\\x-1",
                               "on=x", "on=-1", "on=", "delay=99999999999", "cut=5x", "bogus"}) {
        SCOPED_TRACE(script);
        try {
            sim::parse_faults(std::string("on=1 silent; ") + script);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(script), std::string::npos) << e.what();
        }
    }
}

// Nobody reads the replies until the pty's buffers are full: the reader's
// thread is then waiting to send, and must still stop when destroyed.
TEST(VirtualReaderShutdown, StopsWhileItsRepliesAreNotRead) {
    auto reader = std::make_unique<sim::VirtualReader>();
    setenv("KESTREL_COM5", reader->path().c_str(), 1);
    const int32_t port = PortOpen(4, 9600);
    ASSERT_GE(port, 0);
    const std::string f = frame("~00250027");
    int refused = 0; // writes in a row that found no room
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (refused < 200 && std::chrono::steady_clock::now() < until) {
        if (write(port, f.data(), f.size()) > 0) {
            refused = 0;
        } else {
            ASSERT_EQ(errno, EAGAIN);
            ++refused;
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(refused, 200) << "the line never filled up";
    EXPECT_LT(elapsed_ms([&] { reader.reset(); }), 2000);
    PortClose(port);
    unsetenv("KESTREL_COM5");
}
