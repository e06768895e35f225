// The programs with network ports: kestrelctl passes them through unchanged
// and says why one did not open, naming the URL; kestrel-sim --listen prints
// its URL and logs the RFC 2217 settings and purges.
#include "kestrel.h"
#include "net_fixture.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

using namespace nettest;

namespace {

// Runs the built programs through the shell and checks their exit status and text, with a virtual
// reader or the simulator at the other end of a TCP port. A Ran carries what one finished run
// gave, with stderr folded into the output. The tests also open ports inside their own process, by
// pointing KESTREL_COM1 at a URL before PortOpen, and unset it afterwards so that it does not
// reach later tests.
struct Ran {
    int status;
    std::string output; // stdout and stderr
};

// KESTREL_EMULATOR holds a command whose words are separated by |, which become spaces so that the
// shell splits them again.
std::string emulated(const char* program) {
    std::string emulator = KESTREL_EMULATOR;
    for (char& c : emulator)
        if (c == '|') c = ' ';
    return emulator + " " + program;
}

Ran kestrelctl(const std::string& args) {
    const std::string cmd = emulated(KESTRELCTL) + " " + args + " 2>&1";
    // The status stays -1 when popen fails, a value no normal exit can give.
    Ran r{-1, ""};
    FILE* out = popen(cmd.c_str(), "r");
    if (out == nullptr) return r;
    char buf[512];
    size_t n;
    // Reads to end of file before pclose, so the child cannot block on a full pipe while we wait
    // for it.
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
    const int32_t first = PortOpen(0, 9600);
    ASSERT_GT(first, 0);
    const Ran second = kestrelctl("--device " + listener.url() + " rf on");
    EXPECT_EQ(second.status, 3);
    EXPECT_NE(second.output.find("the server refused: port already in use"), std::string::npos)
        << second.output;
    PortClose(first);
    unsetenv("KESTREL_COM1");
}

TEST(NetSimProgram, ListenPrintsItsUrlAndLogsTheSettings) {
    TempDir dir;
    const std::string log = dir.file("sim.log");
    const std::string out = dir.file("sim.out");
    const std::string cmd = emulated(KESTREL_SIM_PROGRAM) + " --listen rfc2217:0 --log " + log +
                            " > " + out + " 2>&1 & echo $!";
    FILE* started = popen(cmd.c_str(), "r");
    ASSERT_NE(started, nullptr);
    long pid = 0;
    ASSERT_EQ(std::fscanf(started, "%ld", &pid), 1);
    pclose(started);
    std::string url;
    for (int i = 0; i < 500 && url.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(out);
        std::string pty;
        std::getline(in, pty);
        std::getline(in, url);
    }
    ASSERT_EQ(url.rfind("rfc2217://127.0.0.1:", 0), 0u) << url;
    setenv("KESTREL_COM1", url.c_str(), 1);
    const int32_t port = PortOpen(0, 115200);
    EXPECT_GT(port, 0);
    EXPECT_EQ(PowerOn(port), 0);
    PortClose(port);
    unsetenv("KESTREL_COM1");
    kill(static_cast<pid_t>(pid), SIGTERM);
    std::this_thread::sleep_for(100ms);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* line :
         {"-- rfc2217: rate 115200\n", "-- rfc2217: data bits 8\n", "-- rfc2217: parity 1\n",
          "-- rfc2217: stop bits 1\n", "-- rfc2217: client DONT ECHO\n",
          // The purge goes in the same write as each frame: the probe's comes
          // before it; the next one's may be noted while the probe's reply goes.
          "-- rfc2217: purge receive\n>> ~00310600000751<0D>\n",
          ">> ~00250027<0D>\n<< ~00000020<0D>\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " not in:\n" << text;
    EXPECT_EQ(text.find("not answered"), std::string::npos) << text; // no SET-CONTROL

    const Ran bad = [] {
        const std::string c = emulated(KESTREL_SIM_PROGRAM) + " --listen udp:5 2>&1";
        Ran r{-1, ""};
        FILE* f = popen(c.c_str(), "r");
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            r.output.append(buf, n);
        const int status = pclose(f);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }();
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.output, "kestrel-sim: --listen takes tcp:PORT or rfc2217:PORT, not udp:5\n");
}

// ser2net's refusal of a second program, raw and RFC 2217: EBUSY in the
// server's words (exit 3), and the first client is not disturbed.
TEST(NetKestrelctl, ASecondProgramGetsSer2netsRefusal) {
    if (!have_ser2net()) GTEST_SKIP() << "no " << ser2net_program;
    sim::VirtualReader reader;
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    Ser2net server(reader.path());
    for (const unsigned p : {server.raw, server.rfc2217}) {
        const std::string url =
            std::string(p == server.raw ? "tcp" : "rfc2217") + "://127.0.0.1:" + std::to_string(p);
        SCOPED_TRACE(url);
        std::this_thread::sleep_for(100ms); // ser2net's other accepter frees the device
        setenv("KESTREL_COM1", url.c_str(), 1);
        const int32_t first = PortOpen(0, 9600);
        ASSERT_GT(first, 0) << std::strerror(errno);
        const Ran second = kestrelctl("--device " + url + " rf on");
        EXPECT_EQ(second.status, 3);
        EXPECT_NE(second.output.find("the server refused: port already in use"), std::string::npos)
            << second.output;
        EXPECT_EQ(PowerOn(first), 0);
        PortClose(first);
        unsetenv("KESTREL_COM1");
    }
}

// A server that turns every client away with words of its own (ser2net in
// front of a missing device): kestrelctl shows them, escaped, with the errno
// PortOpen gave (ECONNABORTED); one that says nothing is named as such.
TEST(NetKestrelctl, ARefusalShowsTheServersOwnWords) {
    for (const std::string& said :
         {std::string("Device open failure: Value or file not found\r\n"), std::string()}) {
        SCOPED_TRACE(said);
        unsigned port = 0;
        const int fd = listen_loopback(&port);
        std::thread server([&] {
            for (int client = 0; client < 2; ++client) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0) return;
                const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                send_bytes(c, bytes(said));
                close(c);
            }
        });
        const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
        const Ran r = kestrelctl("--device " + url + " --json rf on");
        server.join();
        close(fd);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.output.find(said.empty()
                                    ? "the server closed the connection before answering"
                                    : "the server refused: Device open failure: Value or file "
                                      "not found\n"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("\"errno\":\"ECONNABORTED\""), std::string::npos) << r.output;
    }
}
