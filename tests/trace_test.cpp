// The frame trace (KESTREL_TRACE): two lines per transaction, the exact bytes
// escaped, and no effect on the calls when the file cannot be written.
#include "frame.h"
#include "reader_fixture.h"
#include "trace.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A trace file of its own, named by KESTREL_TRACE while the object lives.
class TraceFile {
  public:
    TraceFile() {
        char name[] = "/tmp/kestrel-trace-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        unlink(name); // the library creates it
        path_ = name;
        setenv("KESTREL_TRACE", path_.c_str(), 1);
    }
    ~TraceFile() {
        unsetenv("KESTREL_TRACE");
        unlink(path_.c_str());
    }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    const std::string& path() const { return path_; }
    std::vector<std::string> lines() const {
        std::ifstream in(path_);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

  private:
    std::string path_;
};

struct Line {
    std::string timestamp, port, com, pid, dropped, event, rest, bytes;
    double ms = -1;
};

Line parse(const std::string& text) {
    static const std::regex form(
        R"re(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) port=(-?\d+) com=(\d) pid=(\d+)(?: dropped=(\d+))? (tx|rx) t=(\d+\.\d{3}) (.*) "(.*)"$)re");
    std::smatch m;
    Line l;
    if (!std::regex_match(text, m, form)) return l;
    l.timestamp = m[1];
    l.port = m[2];
    l.com = m[3];
    l.pid = m[4];
    l.dropped = m[5];
    l.event = m[6];
    l.ms = std::stod(m[7]);
    l.rest = m[8];
    l.bytes = m[9];
    return l;
}

std::string now_stamp() {
    char out[32];
    return std::string(out, kestrel_trace_timestamp(kestrel_trace_wall_us(), out));
}

uint16_t power_on(int32_t p) {
    return PowerOn(p);
}
uint16_t read_word_5(int32_t p) {
    uint8_t d[4];
    return rd_h4150_block(p, 5, d);
}

} // namespace

TEST(Trace, TimestampsAreUtcWithMicroseconds) {
    const struct {
        int64_t us;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1797929669123456, "2026-12-22T08:54:29.123456Z"},
        {951868799999999, "2000-02-29T23:59:59.999999Z"},
        {-500000, "1969-12-31T23:59:59.500000Z"},
    };
    for (const auto& c : cases) {
        char out[32];
        EXPECT_EQ(std::string(out, kestrel_trace_timestamp(c.us, out)), c.text);
    }
}

// Each case: what the reader does, the call, and both lines' fields.
TEST_F(ReaderTest, TraceHasATxAndAnRxLinePerTransaction) {
    const struct {
        const char* what;
        const char* script; // "": the reader's own reply
        std::string raw;    // else this reply
        uint16_t (*call)(int32_t);
        uint16_t result;
        const char* tx;      // escaped frame
        const char* rx_rest; // want, got, result
        const char* rx;      // escaped reply
        double min_ms;
    } cases[] = {
        // clang-format off
        {"good", "", "", power_on, 0, R"(~00250027\r)",
         "want=10 got=10 result=0", R"(~00000020\r)", 0},
        {"word read", "", "", read_word_5, 0, R"(~002202058B\r)",
         "want=18 got=18 result=0", R"(~00000805FA45C5F5\r)", 0},
        {"timeout", "silent", "", power_on, 1, R"(~00250027\r)",
         "want=10 got=0 result=4", "", 950},
        {"short reply", "", "~00", power_on, 3, R"(~00250027\r)",
         "want=10 got=3 result=0", "~00", 90},
        {"escapes", "", std::string("\x01\"\\\n\x7F\xFF\x13 ~\x80", 10), power_on, 3,
         R"(~00250027\r)", "want=10 got=10 result=0", R"(\x01\"\\\n\x7F\xFF\x13 ~\x80)", 0},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        faults(c.script);
        if (!c.raw.empty()) reader.set_faults({raw_reply(c.raw)});
        TraceFile trace;
        const std::string before = now_stamp();
        EXPECT_EQ(c.call(port), c.result);
        const std::string after = now_stamp();

        const auto lines = trace.lines();
        ASSERT_EQ(lines.size(), 2u);
        const Line tx = parse(lines[0]), rx = parse(lines[1]);
        EXPECT_EQ(tx.event, "tx") << lines[0];
        EXPECT_EQ(rx.event, "rx") << lines[1];
        for (const Line* l : {&tx, &rx}) {
            EXPECT_EQ(l->port, std::to_string(port));
            EXPECT_EQ(l->com, "1");
            EXPECT_EQ(l->pid, std::to_string(getpid()));
            EXPECT_EQ(l->dropped, "");
            EXPECT_GE(l->timestamp, before); // fixed width: text order is time order
            EXPECT_LE(l->timestamp, after);
        }
        EXPECT_EQ(tx.rest, "result=0");
        EXPECT_EQ(tx.bytes, c.tx);
        EXPECT_EQ(rx.rest, c.rx_rest);
        EXPECT_EQ(rx.bytes, c.rx);
        EXPECT_GE(tx.ms, 0);
        EXPECT_GE(rx.ms, tx.ms);
        EXPECT_GE(rx.ms, c.min_ms);
        EXPECT_LT(rx.ms, 1600);

        struct stat st {};
        ASSERT_EQ(stat(trace.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Passwords never reach a trace file: their characters and the checksum,
// which would give them away, show as '*'. Other data shows as it went out.
TEST_F(ReaderTest, TracedPasswordsShowAsStars) {
    static const uint8_t secret[4] = {0x7C, 0x2E, 0x9B, 0x41};
    static const uint8_t other[4] = {0x13, 0x57, 0x9B, 0xDF};
    const struct {
        const char* what;
        uint16_t (*call)(int32_t);
        const char* tx; // as the trace shows it
    } cases[] = {
        {"H4150 login", [](int32_t p) { return csc_h4150(p, secret); }, R"(~002008**********\r)"},
        {"H4150 password change", [](int32_t p) { return write_h4150_password(p, secret, other); },
         R"(~002410******************\r)"},
        {"EM4469 login", [](int32_t p) { return Em4469_Login(p, secret); },
         R"(~003308**********\r)"},
        {"EM4469 password block", [](int32_t p) { return Em4469_WriteBlock(p, 2, secret); },
         R"(~00340A02**********\r)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceFile trace;
        reader.clear_record();
        c.call(port);
        const auto lines = trace.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(parse(lines[0]).bytes, c.tx);
        // Same length and layout as the frame that went out, secret aside.
        const std::string sent = reader.received();
        const std::string shown = parse(lines[0]).bytes;
        ASSERT_EQ(shown.size(), sent.size() + 1); // "\r" for the CR
        EXPECT_EQ(shown.substr(0, shown.find('*')), sent.substr(0, shown.find('*')));
        for (const auto& l : lines) {
            EXPECT_EQ(l.find("7C2E9B41"), std::string::npos) << l;
            EXPECT_EQ(l.find("139B"), std::string::npos) << l;
        }
    }
    // A block that is not the password shows its data.
    TraceFile trace;
    reader.clear_record();
    Em4469_WriteBlock(port, 5, secret);
    const auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 2u);
    std::string sent = reader.received();
    sent.replace(sent.size() - 1, 1, R"(\r)");
    EXPECT_EQ(parse(lines[0]).bytes, sent);
    EXPECT_NE(sent.find("7C2E9B41"), std::string::npos);
}

TEST_F(ReaderTest, TraceAppendsAndMinusIsStandardError) {
    TraceFile trace;
    EXPECT_EQ(PowerOn(port), 0);
    EXPECT_EQ(PowerOn(port), 0);
    EXPECT_EQ(trace.lines().size(), 4u);

    char name[] = "/tmp/kestrel-stderr-XXXXXX";
    const int capture = mkstemp(name);
    ASSERT_GE(capture, 0);
    const int saved = dup(STDERR_FILENO);
    dup2(capture, STDERR_FILENO);
    setenv("KESTREL_TRACE", "-", 1);
    const uint16_t result = PowerOn(port);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(result, 0);
    std::ifstream in(name);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    close(capture);
    unlink(name);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parse(lines[0]).bytes, R"(~00250027\r)");
    EXPECT_EQ(parse(lines[1]).rest, "want=10 got=10 result=0");
    EXPECT_EQ(trace.lines().size(), 4u); // nothing more in the file
}

// A trace that cannot be opened changes nothing: same results, same frames.
TEST_F(ReaderTest, UnwritableTraceChangesNothing) {
    for (const char* target : {"/nonexistent-kestrel-dir/trace", "/tmp", "/proc/version", ""}) {
        SCOPED_TRACE(target);
        setenv("KESTREL_TRACE", target, 1);
        reader.clear_record();
        uint8_t data[4] = {};
        EXPECT_EQ(PowerOn(port), 0);
        EXPECT_EQ(rd_h4150_block(port, 5, data), 0);
        EXPECT_EQ(sim::hex(data), "05FA45C5");
        EXPECT_EQ(sent(), (std::vector{frame("~00250027"), frame("~002202058B")}));
    }
    unsetenv("KESTREL_TRACE");
}

// ---- Hostile trace targets ---------------------------------------------------

namespace {

// Runs f in a child that a hang cannot outlive: its exit status, or 128 + the
// signal that ended it (SIGALRM: it hung).
int in_child(const std::function<int()>& f) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(f());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A folder of its own for targets that are not plain files.
struct TempDir {
    TempDir() {
        char name[] = "/tmp/kestrel-trace-dir-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

} // namespace

// A FIFO is neither a file nor "-": refused, whether a reader holds it open or
// not, and the call never waits for one.
TEST_F(ReaderTest, FifoTargetIsRefusedAndNeverBlocks) {
    TempDir dir;
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    setenv("KESTREL_TRACE", fifo.c_str(), 1);
    // Nobody at the other end.
    EXPECT_EQ(in_child([&] { return PowerOn(port); }), 0);
    // A reader that opened it and reads nothing.
    const int held = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    EXPECT_EQ(in_child([&] { return PowerOn(port); }), 0);
    char buf[64];
    EXPECT_EQ(read(held, buf, sizeof buf), 0); // nothing was written
    close(held);
    unsetenv("KESTREL_TRACE");
}

// A link at the trace path is not followed, dangling or not.
TEST_F(ReaderTest, LinkAtTheTracePathIsNotFollowed) {
    TempDir dir;
    const std::string target = dir.path + "/target", link = dir.path + "/trace";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    setenv("KESTREL_TRACE", link.c_str(), 1);
    EXPECT_EQ(PowerOn(port), 0);
    EXPECT_FALSE(std::filesystem::exists(target)); // dangling: not created
    std::ofstream(target) << "";
    EXPECT_EQ(PowerOn(port), 0);
    EXPECT_EQ(std::filesystem::file_size(target), 0u); // not written through
    unsetenv("KESTREL_TRACE");
}

// "-" on a pipe nobody reads: a full pipe drops lines (said on the next one
// written) and never holds up the call; a closed one raises no SIGPIPE.
TEST_F(ReaderTest, TraceToAFullOrClosedPipeNeverBlocksNorKills) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    const std::string junk(4096, 'j');
    while (write(p[1], junk.data(), junk.size()) > 0) {
    }
    fcntl(p[1], F_SETFL, 0); // blocking again, as a program's stderr is
    setenv("KESTREL_TRACE", "-", 1);
    const int full = in_child([&] {
        dup2(p[1], STDERR_FILENO);
        if (PowerOn(port) != 0 || PowerOn(port) != 0) return 1;
        char buf[4096]; // room again: the next lines go out
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        while (read(p[0], buf, sizeof buf) > 0) {
        }
        return static_cast<int>(PowerOn(port));
    });
    EXPECT_EQ(full, 0);
    std::string left; // the child emptied the pipe: this is what came after
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        left.append(buf, static_cast<size_t>(n));
    const auto lines = lines_of(left);
    ASSERT_EQ(lines.size(), 2u) << left;
    EXPECT_EQ(parse(lines[0]).dropped, "4");
    EXPECT_EQ(parse(lines[0]).event, "tx");
    EXPECT_EQ(parse(lines[1]).dropped, "");

    close(p[0]); // nobody can ever read it now
    const int closed = in_child([&] {
        dup2(p[1], STDERR_FILENO);
        const uint16_t r = PowerOn(port);
        sigset_t pending;
        sigpending(&pending);
        return r == 0 && !sigismember(&pending, SIGPIPE) ? 0 : 1;
    });
    EXPECT_EQ(closed, 0) << (closed == 128 + SIGPIPE ? "killed by SIGPIPE" : "");
    close(p[1]);
    unsetenv("KESTREL_TRACE");
}

// With the standard streams closed the port must not take their numbers, or
// a trace to "-" (or the program's own messages) would go onto the line.
TEST_F(ReaderTest, PortNeverTakesAStandardStream) {
    PortClose(port);
    port = KESTREL_NO_PORT;
    const int result = in_child([&] {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
        const int32_t p = PortOpen(0, 9600);
        return p > 0 && fd_of(p) > STDERR_FILENO && PowerOn(p) == 0 ? 0 : 1;
    });
    EXPECT_EQ(result, 0);
    port = PortOpen(0, 9600);
}

// A half-duplex line hears the host's own frame: the echo of a password is
// masked as the frame is.
TEST_F(ReaderTest, EchoedPasswordsShowAsStarsToo) {
    static const uint8_t secret[4] = {0x7C, 0x2E, 0x9B, 0x41};
    faults("raw=~0033087C2E9B41FF\\r");
    TraceFile trace;
    Em4469_Login(port, secret);
    const auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parse(lines[1]).bytes, "~003308***");
    for (const auto& l : lines)
        EXPECT_EQ(l.find("7C2"), std::string::npos) << l;
}

// Both times are the line's: rx covers the write and the read, and never less
// than the reader took to answer.
TEST_F(ReaderTest, TraceTimesAreTheLines) {
    faults("delay=300");
    TraceFile trace;
    long long ms = elapsed_ms([&] { EXPECT_EQ(PowerOn(port), 0); });
    const auto lines = trace.lines();
    ASSERT_EQ(lines.size(), 2u);
    const Line tx = parse(lines[0]), rx = parse(lines[1]);
    EXPECT_LT(tx.ms, 50);
    EXPECT_GE(rx.ms, 250); // 300, less a margin: under qemu-user the two clocks drift apart
    EXPECT_LE(rx.ms, static_cast<double>(ms) + 1);
}
