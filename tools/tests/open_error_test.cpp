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

} // namespace
