// kestrelctl on kestreld: ports, against a real kestreld in front of a virtual
// reader: the watch as a subscriber (the same lines as the polling watch), and
// the messages of opens and calls the daemon refuses.
#include "daemon_fixture.h"
#include "run_child.h"

#include <fstream>
#include <poll.h>
#include <regex>

namespace {

using namespace kctl_test;

// Runs kestrelctl as a child process against a kestreld on a temporary socket and checks its exit
// status and what it prints. The fixture puts the socket into the environment, which child
// processes inherit, and start() writes the config and launches the daemon in front of a virtual
// reader. Long-running watches go through Watching, which collects their output from a pipe; a
// test waits there for one line before it moves a tag or stops the daemon, so the order of events
// is fixed. The endless-line test starts no daemon and listens on the same socket path itself.
const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

class KestreldClient : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("KESTRELD", KESTRELD_PROGRAM, 1); // the daemon the fixture starts
        via.with_model([](sim::ReaderModel& m) { m.rf = true; });
        socket_path = dir.path() + "/kestreld.sock";
        setenv("KESTREL_SOCKET", socket_path.c_str(), 1);
    }
    void TearDown() override {
        daemon.reset();
        unsetenv("KESTREL_SOCKET");
        unsetenv("KESTREL_COM1");
    }
    // kestreld with one reader, door, watched for `watch`.
    void start(const std::string& watch = "h4100") {
        const std::string config = dir.path() + "/kestreld.conf";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon is launched to read it.
        std::ofstream(config) << "socket = \"" << socket_path << "\"\n"
                              << "[reader.door]\ndevice = \"" << via.path() << "\"\n"
                              << "watch = \"" << watch << "\"\ninterval_ms = 30\n";
        // The new Daemon is built before the old pointer is released, so a test that restarts
        // resets daemon first; otherwise two would be up on one socket path.
        daemon = std::make_unique<Daemon>(std::vector<std::string>{"--config", config});
        ASSERT_TRUE(wait_for_socket(socket_path)) << "kestreld did not come up";
    }

    sim::VirtualReader via;
    TempDir dir;
    std::string socket_path;
    std::unique_ptr<Daemon> daemon;
};

// A watch whose stdout is read as it comes, so that each step of a test can
// wait for the line before it.
class Watching {
  public:
    explicit Watching(std::vector<std::string> args) {
        if (pipe(out_) != 0) std::abort();
        Spawn run;
        run.args = std::move(args);
        run.out_fd = out_[1];
        running_ = std::make_unique<Running>(run);
        // With this process's write end gone, the child's exit reads as end of file in lines()
        // rather than as silence until the deadline.
        close(out_[1]);
    }
    ~Watching() { close(out_[0]); }
    // The lines so far, once there are n of them (or after 20 s).
    std::vector<std::string> lines(size_t n) {
        // n counts from the start of the run: lines(1) followed by lines(2) waits for one more
        // line. The result can be shorter than n, after the deadline or when the child has closed
        // its output, so its size has to be checked before indexing.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (lines_of(text_).size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{out_[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[1024];
            const ssize_t got = read(out_[0], chunk, sizeof chunk);
            if (got <= 0) break;
            text_.append(chunk, static_cast<size_t>(got));
        }
        return lines_of(text_);
    }
    Outcome stop(int signal) { return running_->stop(signal); }
    Outcome wait(std::chrono::milliseconds limit) { return running_->wait(limit); }
    const std::string& text() const { return text_; }

  private:
    int out_[2];
    std::unique_ptr<Running> running_;
    std::string text_;
};

// The tag present at the subscription, its departure and another's arrival,
// in text and JSON, for both watches; a stop signal ends it with status 0.
TEST_F(KestreldClient, WatchPrintsTheDaemonsEventsAsThePollingWatchDoes) {
    const struct {
        std::string watch;
        std::vector<std::string> args;
        bool json;
        std::string block; // in each JSON event
    } cases[] = {
        {"h4100", {"h4100", "watch"}, false, ""},
        {"h4100", {"--json", "h4100", "watch"}, true, ""},
        {"em4469 5", {"em4469", "watch", "5"}, false, ""},
        {"em4469 5", {"--json", "em4469", "watch", "5"}, true, "\"block\":5,"},
    };
    const std::regex text_line("^" + stamp + " (arrived|left) ([0-9A-F]{8})$");
    // The delimiter re is needed because the pattern itself contains )". Group 2 takes whatever
    // stands between time and data: nothing for h4100, "block":5, for em4469. An unexpected extra
    // field lands there too and fails the comparison with c.block.
    const std::regex json_line(R"re(^\{"event":"(arrived|left)","time":")re" + stamp +
                               R"re(",(.*)"data":"([0-9A-F]{8})"\}$)re");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.watch + ": " + joined(c.args));
        // Both kinds of tag get the same data, so one model serves all four cases; block 5 is the
        // one the em4469 cases watch. It is set before the daemon starts, so the first line is for
        // a tag already there.
        via.with_model([](sim::ReaderModel& m) {
            m.h4100_present = m.em4469_present = true;
            m.h4100 = m.em4469[5] = {0x11, 0x22, 0x33, 0x44};
        });
        start(c.watch);
        auto args = c.args;
        args.insert(args.begin(), {"--device", "kestreld:door"});
        Watching watch(args);
        // The daemon polls every 30 ms, so a tag taken away before its arrival was reported could
        // go unseen. The next wait does the same for the gap between the two tags.
        watch.lines(1);
        via.with_model([](sim::ReaderModel& m) { m.h4100_present = m.em4469_present = false; });
        watch.lines(2);
        via.with_model([](sim::ReaderModel& m) {
            m.h4100_present = m.em4469_present = true;
            m.h4100 = m.em4469[5] = {0xAA, 0xBB, 0xCC, 0xDD};
        });
        const auto lines = watch.lines(3);
        const Outcome r = watch.stop(SIGTERM);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> got;
        for (const auto& l : lines) {
            std::smatch m;
            if (c.json) {
                ASSERT_TRUE(std::regex_match(l, m, json_line)) << l;
                EXPECT_EQ(m[2].str(), c.block) << l;
                got.push_back(m[1].str() + " " + m[3].str());
            } else {
                ASSERT_TRUE(std::regex_match(l, m, text_line)) << l;
                got.push_back(m[1].str() + " " + m[2].str());
            }
        }
        EXPECT_EQ(got, (std::vector<std::string>{"arrived 11223344", "left 11223344",
                                                 "arrived AABBCCDD"}));
        daemon.reset();
    }
}

// The reader lost: the watch ends with status 3 and why, or with --reconnect
// prints the lost event and goes on. kestreld gone: the same, and with
// --reconnect a new kestreld on the socket is subscribed to again.
TEST_F(KestreldClient, LostReaderAndLostDaemon) {
    start();
    {
        Watching watch({"--device", "kestreld:door", "--reconnect", "h4100", "watch"});
        watch.lines(1);
        daemon->stop();
        daemon.reset();
        watch.lines(2);
        start();
        // Nothing moves the tag in this test; the fourth line comes from the new subscription,
        // which reports the tag in the field as arrived again.
        const auto lines = watch.lines(4);
        const Outcome r = watch.stop(SIGINT);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(lines.size(), 4u) << watch.text();
        EXPECT_TRUE(std::regex_match(lines[0], std::regex("^" + stamp + " arrived [0-9A-F]{8}$")));
        EXPECT_TRUE(
            std::regex_match(lines[1], std::regex("^" + stamp + " lost " + socket_path + ": .+$")))
            << lines[1];
        EXPECT_TRUE(
            std::regex_match(lines[2], std::regex("^" + stamp + " back " + socket_path + "$")))
            << lines[2];
        EXPECT_TRUE(std::regex_match(lines[3], std::regex("^" + stamp + " arrived [0-9A-F]{8}$")));
    }
    {
        Watching watch({"--device", "kestreld:door", "h4100", "watch"});
        watch.lines(1);
        daemon->stop();
        const Outcome r = watch.wait(10s);
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.err.find("h4100 watch (kestreld closed the connection (socket " + socket_path +
                             ")): read_h4100: result 1: "),
                  std::string::npos)
            << r.err;
        daemon.reset();
    }
    start();
    Watching watch({"--device", "kestreld:door", "--json", "h4100", "watch"});
    watch.lines(1);
    // Here the daemon stays up and its reader goes, so the message names the reader's path and not
    // the socket. Even with --json the reason is looked for on stderr.
    via.vanish();
    const Outcome r = watch.wait(10s);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("h4100 watch (the reader on " + via.path() + " is lost): read_h4100: "),
              std::string::npos)
        << r.err;
}

// What kestreld turns away, in kestreld's words: for the watch (which asks
// the daemon itself) and for the library's opens and calls.
TEST_F(KestreldClient, RefusalsAreNamedAsKestreldMeansThem) {
    start();
    const std::string open = "kestrelctl: h4100 watch: cannot open COM1 (kestreld:";
    const struct {
        std::vector<std::string> args;
        std::string socket; // else the daemon's
        std::string message;
    } cases[] = {
        {{"--device", "kestreld:gate", "h4100", "watch"},
         "",
         open + "gate) at 9600 baud: kestreld has no reader gate"},
        {{"--device", "kestreld:door", "em4469", "watch", "4"},
         "",
         "kestrelctl: em4469 watch: cannot open COM1 (kestreld:door) at 9600 baud: kestreld's "
         "reader door is watched for h4100, not for em4469 4 (its watch is set in kestreld's "
         "config)"},
        {{"--device", "kestreld:door", "--baud", "19200", "h4100", "watch"},
         "",
         open + "door) at 19200 baud: kestreld's reader does not run at 19200 baud (give --baud "
                "its configured rate)"},
        {{"--device", "kestreld:door", "h4100", "watch"},
         dir.path() + "/none.sock",
         open + "door) at 9600 baud: kestreld is not running (socket " + dir.path() +
             "/none.sock)"},
        {{"--device", "kestreld:door", "--baud", "19200", "h4150", "read", "5"},
         "",
         "kestrelctl: h4150 read: cannot open COM1 (kestreld:door) at 19200 baud: kestreld's "
         "reader does not run at 19200 baud (give --baud its configured rate)"},
        {{"--device", "kestreld:door", "h4150", "read", "5"},
         dir.path() + "/none.sock",
         "kestrelctl: h4150 read: cannot open COM1 (kestreld:door) at 9600 baud: kestreld is not "
         "running (socket " +
             dir.path() + "/none.sock)"},
        {{"--device", "kestreld:door?shared", "h4150", "login", "12345678"},
         "",
         "kestrelctl: h4150 login: csc_h4150: result 1: logins need a held port (kestreld:door, "
         "not ?shared)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        if (!c.socket.empty()) setenv("KESTREL_SOCKET", c.socket.c_str(), 1);
        const Outcome r = kestrelctl(c.args);
        // Put back at once, so that a case with an empty socket, and the PortOpen after the loop,
        // reach the running daemon.
        setenv("KESTREL_SOCKET", socket_path.c_str(), 1);
        EXPECT_EQ(r.err, c.message + "\n");
        // args[3] is the subcommand in the rows without --baud, and 19200 in those with it. The
        // login is the one case where the port opens and the call then fails, hence 1 instead of
        // 3.
        EXPECT_EQ(r.status, c.args[3] == "login" ? 1 : 3);
    }
    // Held by this process: another client's open, held or shared, waits, then EBUSY.
    setenv("KESTREL_COM1", "kestreld:door", 1);
    // Runs in this process, which so becomes a client of kestreld and keeps the reader until
    // PortClose; port 0 here is COM1, so KESTREL_COM1 has to be set before.
    const int32_t held = PortOpen(0, 9600);
    ASSERT_GE(held, 0);
    const Outcome opened = kestrelctl({"--device", "kestreld:door", "h4150", "read", "5"});
    EXPECT_EQ(opened.err, "kestrelctl: h4150 read: cannot open COM1 (kestreld:door) at 9600 baud: "
                          "the reader is held by another client of kestreld\n");
    EXPECT_EQ(opened.status, 3);
    const Outcome shared =
        kestrelctl({"--json", "--device", "kestreld:door?shared", "h4150", "read", "5"});
    EXPECT_NE(shared.out.find("\"errno\":\"EBUSY\",\"message\":\"cannot open COM1 "
                              "(kestreld:door?shared) at 9600 baud: the reader is held by another "
                              "client of kestreld\""),
              std::string::npos)
        << shared.out;
    EXPECT_EQ(shared.status, 3);
    PortClose(held);
}

// A peer that speaks like kestreld and then sends a line without end: the
// watch ends (status 3) with why, its memory bounded.
TEST_F(KestreldClient, AnEndlessLineEndsTheWatch) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread peer([listener] {
        const int c = accept(listener, nullptr, nullptr);
        char request[256];
        // MSG_NOSIGNAL turns a send to a client that has gone into a failed call; SIGPIPE would
        // kill the test program. The false result is what ends the loop of x below.
        const auto say = [c](const std::string& text) {
            return send(c, text.data(), text.size(), MSG_NOSIGNAL) > 0;
        };
        (void)!recv(c, request, sizeof request, 0);
        // The client's requests are received but not examined; the fixed answers take it to an
        // accepted subscription, so the endless line meets a watch already running.
        say("{\"class\":\"version\",\"protocol\":1}\n{\"class\":\"readers\",\"readers\":[{\"name\":"
            "\"door\",\"baud\":9600,\"watch\":\"h4100\"}]}\n");
        (void)!recv(c, request, sizeof request, 0);
        say("{\"class\":\"watch\",\"enable\":true}\n");
        // One block is 65536 bytes, exactly 64 KiB, so the limit is passed with the second one. No
        // newline is sent, and the loop runs until the client closes its end.
        while (say(std::string(65536, 'x'))) {
        }
        close(c);
    });
    const Outcome r = kestrelctl({"--device", "kestreld:door", "h4100", "watch"});
    // The thread ends once the child's exit has closed the connection, so it is joined after the
    // run and before the listener it uses is closed.
    peer.join();
    close(listener);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "kestrelctl: h4100 watch (socket " + socket_path +
                         "): read_h4100: result 1: kestreld sent a line of more than 64 KiB\n");
}

} // namespace
