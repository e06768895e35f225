// The line for each cause PortOpen's errno gives, as kestrelctl prints it
// (the causes a pty cannot produce: a rate the driver will not take).
#include "open_error.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(OpenFailureLine, EachCauseHasItsOwn) {
    const struct {
        std::string device;
        int err;
        std::string line;
    } cases[] = {
        {"/dev/ttyS0", EINVAL,
         "cannot open COM1 (/dev/ttyS0) at 250000 baud: the device does not support 250000 baud"},
        {"/dev/ttyS0", 0,
         "cannot open COM1 (/dev/ttyS0) at 250000 baud: the port could not be opened: the device "
         "is missing, already open (here or in another process), not a serial line, or refuses "
         "the baud rate"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kestrelctl::open_failure(1, c.device, 250000, c.err).front(), c.line);
}

// A network port's refusals as the server named them; no server's name.
TEST(OpenFailureLine, NetworkCausesAreNamedAsTheServerNamedThem) {
    const struct {
        std::string device;
        int err;
        std::string reason;
    } cases[] = {
        {"tcp://door:2000", EBUSY,
         "the server refused: port already in use (another client is connected)"},
        {"tcp://door:2000", ECONNABORTED, "the server closed the connection before answering"},
        {"tcp://door:2000", EWOULDBLOCK, "this program has the port open already"},
        {"tcp://[fe80::1%lo]:2000", ENETUNREACH,
         "no route to fe80::1%lo (a link-local address needs the interface it is on: "
         "[fe80::1%eth0])"},
        {"rfc2217://door:2001", ETIMEDOUT,
         "no connection within 3 s, or no answer to the line settings within 3 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device + " " + std::to_string(c.err));
        EXPECT_EQ(kestrelctl::open_failure(1, c.device, 9600, c.err).front(),
                  "cannot open COM1 (" + c.device + ") at 9600 baud: " + c.reason);
    }
    // What the server said, escaped for a terminal.
    EXPECT_EQ(kestrelctl::open_failure(1, "tcp://door:2000", 9600, ECONNABORTED,
                                       "Device open failure: \x1b[2JValue or file not found")
                  .front(),
              "cannot open COM1 (tcp://door:2000) at 9600 baud: the server refused: Device open "
              "failure: \\x1B[2JValue or file not found");
}

} // namespace
