// kestrelctl passes network ports through unchanged and says why one did not
// open, naming the URL.
#include "kestrel.h"
#include "net_fixture.h"

#include <cstdio>
#include <gtest/gtest.h>

using namespace nettest;

namespace {

struct Ran {
    int status;
    std::string output; // stdout and stderr
};

// Runs the tool through the shell, which splits args at spaces. The status stays -1 if popen fails
// or the process does not exit by itself, so it cannot pass for one of the tool's exit codes.
Ran kestrelctl(const std::string& args) {
    std::string emulator = KESTREL_EMULATOR;
    // The words of the emulator command are joined by '|'. Left in place, the shell would take
    // each one as a pipe; "a|-L|b" becomes "a -L b".
    for (char& c : emulator)
        if (c == '|') c = ' ';
    const std::string cmd = emulator + " " KESTRELCTL " " + args + " 2>&1";
    Ran r{-1, ""};
    FILE* out = popen(cmd.c_str(), "r");
    if (out == nullptr) return r;
    char buf[512];
    size_t n;
    // Reads to the end of the output before pclose, so a long output cannot block the tool on a
    // full pipe.
    while ((n = fread(buf, 1, sizeof buf, out)) > 0)
        r.output.append(buf, n);
    const int status = pclose(out);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

} // namespace

TEST(NetKestrelctl, UrlsPassThroughAndFailuresSayWhy) {
    sim::VirtualReader reader;
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    sim::NetListener listener(reader, {sim::NetMode::rfc2217, 0});
    // The port is already released again, so a connection to it is refused.
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(free_port());
    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"--device " + listener.url() + " h4150 read 5", 0, "05FA45C5\n"},
        {"--device " + refused + " rf on", 3,
         "cannot open COM1 (" + refused + ") at 9600 baud: connection refused"},
        {"--device tcp://127.0.0.1 rf on", 3,
         "(tcp://127.0.0.1) at 9600 baud: malformed URL: no :PORT after the host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Ran r = kestrelctl(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    // A second client while the first is connected.
    setenv("KESTREL_COM1", listener.url().c_str(), 1);
    // Takes the listener's one client slot. It must stay open until the tool below has run, or the
    // tool would get in.
    const int32_t first = PortOpen(0, 9600);
    ASSERT_GT(first, 0);
    const Ran second = kestrelctl("--device " + listener.url() + " rf on");
    EXPECT_EQ(second.status, 3);
    EXPECT_NE(second.output.find("ser2net refused: port already in use"), std::string::npos)
        << second.output;
    PortClose(first);
    unsetenv("KESTREL_COM1");
}
