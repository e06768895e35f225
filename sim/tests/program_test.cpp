// kestrel-sim run as a program.
#include "kestrel.h"
#include "sim_process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using namespace simtest;

// Gives an empty string, not an exception, for a missing path or one that is not a symbolic link,
// so a comparison simply fails with a readable message.
std::string link_target(const fs::path& p) {
    std::error_code ec;
    return fs::read_symlink(p, ec).string();
}

std::string hex(const uint8_t* b, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// read_h4100's result and data as "0 12345678" or "3".
std::string h4100(int32_t port) {
    uint8_t b[4] = {};
    const uint16_t r = read_h4100(port, b);
    return r == 0 ? "0 " + hex(b, 4) : std::to_string(r);
}

// Asks with read_h4100 until it gives `want` (the field command is taken
// asynchronously), for at most five seconds; each ask is a whole exchange.
std::string h4100_becomes(int32_t port, const std::string& want) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until && (got = h4100(port)) != want) {
    }
    return got;
}

// What fd gives until it holds `text`, ends, or the deadline passes.
std::string read_until(int fd, const std::string& text,
                       std::chrono::steady_clock::time_point until) {
    std::string got;
    while (got.find(text) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms_left(until)) <= 0) break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Port numbers count from 0 while the variable names count from 1, so port 2 goes with
// KESTREL_COM3. The variable has to be set before PortOpen, and it is removed again so that it
// does not carry over into later opens.
int32_t open_port(const std::string& device) {
    setenv("KESTREL_COM3", device.c_str(), 1);
    const int32_t port = PortOpen(2, 9600);
    unsetenv("KESTREL_COM3");
    return port;
}

} // namespace

TEST(KestrelSimProgram, Version) {
    Sim v({"--version"});
    EXPECT_EQ(v.path(), std::string("kestrel-sim ") + KESTREL_VERSION);
    EXPECT_EQ(v.wait(), 0);
    for (const char* bad :
         {"--version=x", "--latency", "--latency=5", "--latency 0", "--force-link"}) {
        SCOPED_TRACE(bad);
        std::vector<std::string> args;
        std::stringstream words(bad);
        for (std::string w; words >> w;)
            args.push_back(w);
        Sim s(args);
        EXPECT_EQ(s.wait(), 2);
        EXPECT_NE(s.err(), "");
    }
}

// --link replaces only a symbolic link, or makes a missing one.
TEST(KestrelSimProgram, LinkRefusesWhatIsNotASymbolicLink) {
    TempDir dir;
    const fs::path file = dir / "notes.txt";
    std::ofstream(file) << "keep me\n";
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    for (const fs::path& p : {file, folder}) {
        SCOPED_TRACE(p);
        Sim s({"--link", p.string()});
        // A refused link target ends with status 1, whereas the unusable arguments and traces in
        // the other tests end with 2.
        EXPECT_EQ(s.wait(), 1);
        EXPECT_NE(s.err().find("will not replace " + p.string()), std::string::npos) << s.err();
        EXPECT_FALSE(fs::is_symlink(p));
    }
    std::ifstream in(file);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
    EXPECT_TRUE(fs::is_directory(folder));
}

// One running reader holds a name: a missing path is made, a stale link
// replaced, and the link and its lock are removed at exit only while they are
// ours. Another reader is refused the name unless --force-link; once its
// holder is dead (killed, nothing cleaned up), the name is free again.
TEST(KestrelSimProgram, LinkIsHeldByOneRunningReader) {
    TempDir dir;
    const fs::path link = dir / "kestrel0";
    const fs::path lock = dir / "kestrel0.lock";
    {
        Sim s({"--link", link.string()}); // a missing path
        EXPECT_EQ(link_target(link), s.path());
        EXPECT_EQ(s.stop(), 0);
        EXPECT_FALSE(fs::is_symlink(link));
        EXPECT_FALSE(fs::exists(lock));
    }
    fs::create_symlink("/nonexistent/old", link); // a stale link is replaced
    auto a = std::make_unique<Sim>(std::vector<std::string>{"--link", link.string()});
    EXPECT_EQ(link_target(link), a->path());
    {
        Sim refused({"--link", link.string()});
        EXPECT_EQ(refused.wait(), 1);
        EXPECT_EQ(refused.err(), "kestrel-sim: " + link.string() +
                                     " is held by another running kestrel-sim (pid " +
                                     std::to_string(a->pid()) + ", serving " + a->path() +
                                     "); --force-link takes it over\n");
        EXPECT_EQ(link_target(link), a->path()) << "a refused reader moved the link";
    }
    auto b =
        std::make_unique<Sim>(std::vector<std::string>{"--link", link.string(), "--force-link"});
    EXPECT_EQ(link_target(link), b->path());
    EXPECT_EQ(a->stop(), 0);
    a.reset();
    EXPECT_EQ(link_target(link), b->path()) << "the first reader removed a link it no longer owns";
    EXPECT_TRUE(fs::exists(lock)) << "the first reader removed a lock it no longer holds";
    kill(b->pid(), SIGKILL);
    EXPECT_EQ(b->wait(), 128 + SIGKILL);
    b.reset();
    Sim c({"--link", link.string()}); // its holder is dead: taken over
    EXPECT_EQ(c.running() ? link_target(link) : c.err(), c.path());
    EXPECT_EQ(c.stop(), 0);
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(lock));
}

// Tags come and go through standard input: an arrival, a departure and a swap.
TEST(KestrelSimProgram, TagsComeAndGoOnStandardInput) {
    Sim s({});
    const int32_t port = open_port(s.path());
    ASSERT_GE(port, 0);
    ASSERT_EQ(PowerOn(port), 0);
    EXPECT_EQ(h4100(port), "0 12345678"); // the sample tags at first
    s.say("tag none");
    // The reader answers with status 01, which the library reports as result 3.
    EXPECT_EQ(h4100_becomes(port, "3"), "3"); // status 01: no tag
    s.say("tag h4100 CAFEbabe");
    EXPECT_EQ(h4100_becomes(port, "0 CAFEBABE"), "0 CAFEBABE");
    s.say("tag h4100 01020304"); // swapped between two polls
    EXPECT_EQ(h4100_becomes(port, "0 01020304"), "0 01020304");
    s.say("tag h4100 XYZ");
    s.say("tag em4469 5=CAFEBABE");
    // Placing an EM4469 removes the H4100. Once this poll sees 3, the fifth line is in force, so
    // the block reads below need no polling.
    EXPECT_EQ(h4100_becomes(port, "3"), "3");
    uint8_t block[4] = {};
    EXPECT_EQ(Em4469_ReadBlock(port, 5, block), 0);
    EXPECT_EQ(hex(block, 4), "CAFEBABE");
    // Only block 5 was given on the line, so block 6 still holds the sample's bytes.
    EXPECT_EQ(Em4469_ReadBlock(port, 6, block), 0);
    EXPECT_EQ(hex(block, 4), "446906F6");
    PortClose(port);
    EXPECT_EQ(s.stop(), 0);
    EXPECT_NE(s.err().find("input line 4: tag h4100 takes eight hex digits"), std::string::npos)
        << s.err();
}

// Without standard input the reader runs on as before.
TEST(KestrelSimProgram, NoStandardInputChangesNothing) {
    for (const Input input : {Input::dev_null, Input::closed}) {
        Sim s({}, input);
        const int32_t port = open_port(s.path());
        ASSERT_GE(port, 0);
        ASSERT_EQ(PowerOn(port), 0);
        EXPECT_EQ(h4100(port), "0 12345678");
        EXPECT_TRUE(s.running());
        PortClose(port);
        EXPECT_EQ(s.stop(), 0);
        EXPECT_EQ(s.err(), "");
    }
}

TEST(KestrelSimProgram, ReplayReportsADifferentFrame) {
    Sim s({"--replay", std::string(KESTREL_TRACES) + "/em4469_login_garbage.trace"});
    const int32_t port = open_port(s.path());
    ASSERT_GE(port, 0);
    // PowerOff does not match the first traced frame, so it gets no reply, which is result 1. The
    // replay stays at that exchange, which is why PowerOn succeeds next.
    EXPECT_EQ(PowerOff(port), 1);
    EXPECT_EQ(PowerOn(port), 0);
    PortClose(port);
    EXPECT_EQ(s.stop(), 0);
    EXPECT_NE(s.err().find("replay: frame 1 differs from the trace: expected \"~00250027\\r\""),
              std::string::npos)
        << s.err();
}

std::string trace_path(const char* name) {
    return std::string(KESTREL_TRACES) + "/" + name;
}

// What cannot be replayed is refused at once with a message (exit status 2),
// without waiting for a writer or reading more than a line's worth.
TEST(KestrelSimProgram, ReplayRefusesWhatItCannotUse) {
    TempDir dir;
    const auto file = [&](const char* name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    const std::string tx = "T port=1 tx t=0.1 result=0 \"~00250027\\r\"\n";
    // Opening a FIFO for reading normally blocks until someone opens it for writing. With no
    // writer here, a program that just opened the path would hang and wait() would report 137.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    // A line of a GiB with no end, in a sparse file: no disk, and no memory spent on it.
    const std::string huge = file("huge.trace", "# a comment\n");
    ASSERT_EQ(truncate(huge.c_str(), off_t{1} << 30), 0);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--replay", (dir / "missing").string()}, "cannot read " + (dir / "missing").string()},
        {{"--replay", ""}, "cannot read : No such file or directory"},
        {{"--replay", (dir / "folder").string()}, "not a regular file (a directory)"},
        {{"--replay", (dir / "fifo").string()}, "not a regular file (a FIFO)"},
        {{"--replay", "/dev/zero"}, "/dev/zero: not a regular file (a character device)"},
        {{"--replay", huge}, "huge.trace: trace line 2: longer than 4096 bytes"},
        {{"--replay", file("long.trace", tx + "# " + std::string(5000, 'x') + "\n" + tx)},
         "long.trace: trace line 2: longer than 4096 bytes"},
        {{"--replay", file("far.trace", tx + "T port=1 rx t=1e300 want=10 got=0 result=4 \"\"\n")},
         "far.trace: trace line 2: t=1e300 is not milliseconds (digits, a point, digits)"},
        {{"--replay",
          file("day.trace", tx + "T port=1 rx t=86400000.001 want=10 got=0 result=4 \"\"\n")},
         "day.trace: trace line 2: t=86400000.001 is above a day (86400000 ms)"},
        {{"--replay", file("rx.trace", "T port=1 rx t=1 want=10 got=0 result=4 \"\"\n")},
         "rx.trace: trace line 1: an rx without a tx before it"},
        {{"--replay", trace_path("two_readers_v2.trace")},
         "two_readers_v2.trace: the trace holds the exchanges of several readers (com=1, com=2 "
         "and com=3): pick one with --com N"},
        {{"--replay", trace_path("two_readers_v2.trace"), "--com", "4"},
         "two_readers_v2.trace: no exchange with com=4 in the trace (it holds com=1, com=2 and "
         "com=3)"},
        {{"--replay", trace_path("h4150_trickle_silence.trace"), "--com", "1"},
         "no exchange with com=1 in the trace (it holds lines without com= (version 1))"},
        {{"--replay", trace_path("two_readers_v2.trace"), "--com", "9"},
         "--com takes a number from 1 to 8, not 9"},
        {{"--com", "1"}, "--com picks a reader of the --replay trace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Sim s(c.args);
        // wait() has to come before the checks on err() and max_rss_kib(), as it completes the
        // first and fills in the second.
        EXPECT_EQ(s.wait(), 2);
        EXPECT_NE(s.err().find("kestrel-sim: "), std::string::npos) << s.err();
        EXPECT_NE(s.err().find(c.message), std::string::npos) << s.err();
        // 256 * 1024 KiB is 256 MiB, a quarter of the 1 GiB line in huge.trace, so a program that
        // loaded that line before judging its length would fail here.
        EXPECT_LT(s.max_rss_kib(), 256 * 1024) << "KiB at most";
    }
}

// --com picks one reader's exchanges out of a trace that several processes
// and ports wrote; COM1's last read was cut off by a kill and is "no reply".
TEST(KestrelSimProgram, ReplayPicksOneReaderOfTheTrace) {
    {
        Sim s({"--replay", trace_path("two_readers_v2.trace"), "--com", "2"});
        const int32_t port = open_port(s.path());
        ASSERT_GE(port, 0);
        EXPECT_EQ(PowerOn(port), 0);
        EXPECT_EQ(h4100(port), "0 12345678");
        PortClose(port);
        EXPECT_EQ(s.stop(), 0);
        // Nothing on standard error means that both frames matched the exchanges picked for COM2.
        EXPECT_EQ(s.err(), "");
    }
    Sim s({"--replay", trace_path("two_readers_v2.trace"), "--com", "1"});
    const int32_t port = open_port(s.path());
    ASSERT_GE(port, 0);
    EXPECT_EQ(PowerOn(port), 0);
    uint8_t w[4] = {};
    for (const uint32_t word : {5u, 6u}) {
        EXPECT_EQ(rd_h4150_block(port, word, w), 0);
        EXPECT_EQ(hex(w, 4), word == 5 ? "05FA45C5" : "06F946C6");
    }
    // Frame 4, after PowerOn and two reads: it is in the trace, but without a reply. The same call
    // again is frame 5, which the trace lacks. Both give result 1, and only the message on
    // standard error tells them apart.
    EXPECT_EQ(rd_h4150_block(port, 7, w), 1); // no reply
    EXPECT_EQ(rd_h4150_block(port, 7, w), 1); // past the end
    PortClose(port);
    EXPECT_EQ(s.stop(), 0);
    EXPECT_EQ(s.err(), "kestrel-sim: replay: frame 5 is past the end of the trace: got "
                       "\"~002202078D\\r\"\n");
}

// Neither the log nor the replay's messages show a password: its characters
// and the checksum are '*', as in the trace; a traced '*' takes any character.
TEST(KestrelSimProgram, LogAndReplayMessagesHidePasswords) {
    TempDir dir;
    const fs::path trace = dir / "login.trace";
    std::ofstream(trace) << "T port=1 tx t=0.1 result=0 \"~00250027\\r\"\n"
                         << "T port=1 rx t=0.3 want=10 got=10 result=0 \"~00000020\\r\"\n"
                         << "T port=1 tx t=0.1 result=0 \"~003308**********\\r\"\n"
                         << "T port=1 rx t=0.3 want=10 got=10 result=0 \"~00000020\\r\"\n"
                         << "T port=1 tx t=0.1 result=0 \"~00260028\\r\"\n"
                         << "T port=1 rx t=0.3 want=10 got=10 result=0 \"~00000020\\r\"\n";
    const uint8_t em[4] = {0x7C, 0x2E, 0x9B, 0x41}, h[4] = {0, 0, 0, 0};
    const uint8_t other[4] = {0x11, 0x22, 0x33, 0x44};
    const struct {
        std::function<uint16_t(int32_t)> call;
        uint16_t replayed, modelled;
    } calls[] = {
        {[](int32_t p) { return PowerOn(p); }, 0, 0},
        {[&](int32_t p) { return Em4469_Login(p, em); }, 0, 0},
        {[&](int32_t p) { return csc_h4150(p, h); }, 1, 0},
        {[&](int32_t p) { return write_h4150_password(p, h, other); }, 1, 0},
        {[&](int32_t p) { return Em4469_WriteBlock(p, 2, em); }, 1, 0},
        {[&](int32_t p) { return Em4469_WriteBlock(p, 5, other); }, 1, 0},
        {[](int32_t p) { return PowerOff(p); }, 0, 0},
        {[&](int32_t p) { return Em4469_Login(p, em); }, 1, 3},
    };
    const std::string sent[] = {"~00250027",           "~003308**********",
                                "~002008**********",   "~002410******************",
                                "~00340A02**********", "~00340A051122334431",
                                "~00260028",           "~003308**********"};
    const std::string model_replies[] = {"~00000020", "~00000020", "~00000020", "~00000020",
                                         "~00000020", "~00000020", "~00000020", "~00010021"};
    for (const bool replaying : {true, false}) {
        SCOPED_TRACE(replaying ? "replay" : "model");
        const fs::path log = dir / (replaying ? "replay.log" : "model.log");
        std::vector<std::string> args = {"--log", log.string()};
        if (replaying) args.insert(args.end(), {"--replay", trace.string()});
        Sim s(args);
        const int32_t port = open_port(s.path());
        ASSERT_GE(port, 0);
        std::string expected_log, expected_err;
        bool behind = true; // a fresh handle, or one whose call failed, probes first
        for (size_t i = 0; i < std::size(calls); ++i) {
            SCOPED_TRACE(sent[i]);
            const uint16_t result = replaying ? calls[i].replayed : calls[i].modelled;
            EXPECT_EQ(calls[i].call(port), result);
            if (behind) expected_log += ">> ~00310600000751<0D>\n<< ~00000E00010203040506EA<0D>\n";
            behind = result == 1;
            expected_log += ">> " + sent[i] + "<0D>\n";
            if (!replaying || calls[i].replayed == 0) {
                expected_log += "<< " + model_replies[i] + "<0D>\n";
                continue;
            }
            // Appended, not "literal" + string: GCC 12 warns (-Wrestrict) on that for armhf.
            std::string note = "replay: frame ";
            note += std::to_string(i + 1);
            note += i < 7 ? " differs from the trace: expected \"~00260028\\r\" (line 5), got \""
                          : " is past the end of the trace: got \"";
            note += sent[i] + "\\r\"";
            expected_log += "-- " + note + "\n";
            expected_err += "kestrel-sim: " + note + "\n";
        }
        PortClose(port);
        EXPECT_EQ(s.stop(), 0);
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), expected_log);
        EXPECT_EQ(s.err(), expected_err);
    }
}

// Started in the background with its controlling terminal as standard input
// (as `kestrel-sim &` in an interactive shell): input typed there must not
// stop the reader.
TEST(KestrelSimProgram, BackgroundOnATerminalKeepsAnswering) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char terminal[128];
    ASSERT_EQ(ptsname_r(master, terminal, sizeof terminal), 0);
    int out[2], err[2], ids[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ids, O_CLOEXEC), 0);
    std::vector<std::string> command = program_command(); // made before the fork
    std::vector<char*> argv;
    for (auto& a : command)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        // A session whose controlling terminal is the pty, like a login shell's.
        setsid();
        const int tty = open(terminal, O_RDWR); // becomes the controlling terminal
        if (tty < 0) _exit(10);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, tty, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0); // a job of its own: the background
        pid_t sim = -1;
        if (posix_spawnp(&sim, argv[0], &fa, &attr, argv.data(), environ) != 0) _exit(11);
        close(out[1]);
        close(err[1]);
        (void)!write(ids[1], &sim, sizeof sim);
        int st = 0;
        waitpid(sim, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    }
    close(out[1]);
    close(err[1]);
    close(ids[1]);
    pid_t sim = -1;
    ASSERT_EQ(read(ids[0], &sim, sizeof sim), static_cast<ssize_t>(sizeof sim));
    const auto until = std::chrono::steady_clock::now() + 10s;
    const std::string path = read_until(out[0], "\n", until);

    // Typed at the terminal: the reader's read of it fails, and it says so once.
    ASSERT_EQ(write(master, "tag none\n", 9), 9);
    const std::string said =
        "kestrel-sim: standard input: Input/output error; field commands are off\n";
    EXPECT_EQ(read_until(err[0], said, until), said);
    const int32_t port = open_port(path.substr(0, path.size() - 1));
    ASSERT_GE(port, 0);
    EXPECT_EQ(PowerOn(port), 0);
    EXPECT_EQ(h4100(port), "0 12345678"); // the background reader did not take it
    PortClose(port);

    kill(sim, SIGTERM);
    const std::string rest = read_until(out[0], "(the end)", until);
    if (!rest.empty() || std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "the reader did not stop (stopped by the terminal?); it wrote \"" << rest
                      << "\"";
        kill(sim, SIGKILL);
    }
    int st = 0;
    waitpid(leader, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
    close(out[0]);
    close(err[0]);
    close(ids[0]);
    close(master);
}
