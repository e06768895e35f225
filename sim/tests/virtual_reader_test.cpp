// The virtual reader itself: its fault script (text form and the faults it
// makes), framing after noise, its bounded record, replaying a frame trace,
// the adapter's latency, and shutting down while the line is jammed.
#include "field_commands.h"
#include "reader_fixture.h"
#include "transport.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Our own end of the reader's line, raw, for bytes the library would never send.
class RawLine {
  public:
    explicit RawLine(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios t{};
        if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~RawLine() {
        if (fd_ >= 0) close(fd_);
    }
    RawLine(const RawLine&) = delete;
    RawLine& operator=(const RawLine&) = delete;
    bool ok() const { return fd_ >= 0; }

    void send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = write(fd_, bytes.data() + sent, bytes.size() - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else {
                pollfd p{fd_, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
    }

    // What arrives within `wait`, stopping early once `most` bytes are in.
    std::string receive(size_t most, std::chrono::milliseconds wait) {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + wait;
        while (got.size() < most) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = read(fd_, buf, std::min(sizeof buf, most - got.size()));
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    int fd_ = -1;
};

bool contains(const std::vector<std::string>& notes, const std::string& part) {
    for (const auto& n : notes)
        if (n.find(part) != std::string::npos) return true;
    return false;
}

std::string bytes_of(std::initializer_list<int> list) {
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

const std::filesystem::path traces = std::filesystem::path(__FILE__).parent_path() / "traces";

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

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
    for (const char* script :
         {"raw=\\x", "raw=ab\\x4", "raw=\\x1Z", "raw=\\xZZ", "raw=\\x-1", "on=x", "on=-1",
          "on=", "on=+1", "delay=99999999999", "cut=5x", "bogus",
          // a field without its value, or a flag with one
          "raw=", "trailing=", "data=", "status=", "first=", "cut=", "delay=", "gap=", "silent=yes",
          "silent=", "lower=1", "hangup=0",
          // values a field does not take
          "status=1", "status=123", "first=ab", "gaps=", "gaps=5,", "gaps=,5", "gaps=5,,6",
          "gaps=5,x", "corrupt=", "corrupt=x", "corrupt=3/", "corrupt=3/0", "corrupt=3/00",
          "corrupt=3/ZZ", "corrupt=3/123", "stall=", "stall=0", "stall=-5"}) {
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
        if (write(fd_of(port), f.data(), f.size()) > 0) {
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

// ---- faults that the script makes --------------------------------------------------

// Uneven gaps between the characters of a reply: the library's 100 ms gap
// decides where the reply ends.
TEST_F(ReaderTest, UnevenGapsBetweenCharacters) {
    const struct {
        const char* script;
        uint16_t result;
    } cases[] = {
        {"gaps=1,40", 0},  // all below 100 ms: the whole reply
        {"gaps=1,300", 3}, // "~0", then a pause: the read ends short (last: the rest comes late)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        faults(c.script);
        reader.clear_record();
        EXPECT_EQ(PowerOn(port), c.result);
        EXPECT_EQ(reader.received(), "~00250027\r");
    }
}

// One byte changed in the middle of a reply, as line noise would: the
// checksum finds it when the byte stays a hex digit; otherwise the classic
// examination has its say first.
TEST_F(ReaderTest, ByteCorruptedInTheMiddleOfAReply) {
    const struct {
        const char* script;
        uint16_t result;
        const char* data;
    } cases[] = {
        {"corrupt=8", 3, "EEEEEEEE"},     // '5' ^ 01 = '4'
        {"corrupt=8/7F", 1, "EEEEEEEE"},  // '5' ^ 7F = 'J': data not hex
        {"corrupt=3/02", 32, "EEEEEEEE"}, // status "20", as a reader status
        {"corrupt=99", 0, "05FA45C5"},    // past the end: nothing changes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        faults(c.script);
        Buffer b = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(rd_h4150_block(port, 5, b.data()), c.result);
        EXPECT_EQ(sim::hex(b), c.data);
    }
}

// A reader that stops reading: the host's next write cannot go out until the
// reader reads again; then both frames are taken as they were sent.
TEST_F(ReaderTest, ReaderThatStopsReadingStallsTheHostsWrite) {
    faults("on=1 stall=1500");
    EXPECT_EQ(PowerOn(port), 0);
    const std::string next = frame("~002202058B");
    const auto write_ms = elapsed_ms([&] {
        EXPECT_EQ(kestrel::port_write(port, reinterpret_cast<const uint8_t*>(next.data()),
                                      static_cast<uint32_t>(next.size())),
                  0);
    });
    EXPECT_GE(write_ms, 1000);
    uint8_t reply[18];
    EXPECT_EQ(kestrel::port_read(port, reply, sizeof reply), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply), 18), "~00000805FA45C5F5\r");
    EXPECT_EQ(sent(), (std::vector<std::string>{frame("~00250027"), next}));
    EXPECT_EQ(reader.received(), frame("~00250027") + next); // none of the reader's filler
}

// A reply held back for seconds: the reader sleeps through it, also where long
// is 32 bits and the nanoseconds left (over 2^31) do not fit in one.
TEST_F(ReaderTest, LongDelaySleepsInsteadOfSpinning) {
    const auto cpu_ms = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    };
    faults("delay=4000");
    const double before = cpu_ms();
    EXPECT_EQ(PowerOn(port), 1); // nothing within the 1000 ms wait
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(cpu_ms() - before, 500.0); // a spinning reader would have used about 2000
}

// ---- tags coming and going -----------------------------------------------------------

// One line of the field commands: what it leaves in the field, or why it is refused.
TEST(FieldCommands, EachLine) {
    const struct {
        const char* line;
        const char* refused; // part of the message; "" when taken
        const char* field;   // what read_h4100 / EM4469 block 5 / H4150 present show
    } cases[] = {
        {"tag none", "", "- - -"},
        {"tag h4100 cafeBABE", "", "CAFEBABE - -"},
        {"  tag   h4100\t01020304\r", "", "01020304 - -"},
        {"tag em4469", "", "- 446905F5 -"},
        {"tag em4469 11223344 5=CAFEBABE 15=00000001", "", "- CAFEBABE -"},
        {"tag h4150", "", "- - h4150"},
        {"tag sample", "", "12345678 446905F5 h4150"},
        {"", "", "12345678 446905F5 h4150"},
        {"# a comment", "", "12345678 446905F5 h4150"},
        {"tag h4100", "needs eight hex digits", "12345678 446905F5 h4150"},
        {"tag h4100 1234567", "eight hex digits", "12345678 446905F5 h4150"},
        {"tag h4100 1234567G", "eight hex digits", "12345678 446905F5 h4150"},
        {"tag h4100 12345678 9ABCDEF0", "too many words", "12345678 446905F5 h4150"},
        {"tag none now", "too many words", "12345678 446905F5 h4150"},
        {"tag em4469 2=11223344", "not 2", "12345678 446905F5 h4150"},
        {"tag em4469 16=11223344", "0 to 15", "12345678 446905F5 h4150"},
        {"tag em4469 5=1122", "N=HEX8", "12345678 446905F5 h4150"},
        {"tag em4469 x=11223344", "N=HEX8", "12345678 446905F5 h4150"},
        {"tag em4100 12345678", "unknown tag type em4100", "12345678 446905F5 h4150"},
        {"tag", "unknown command", "12345678 446905F5 h4150"},
        {"place h4100 12345678", "unknown command", "12345678 446905F5 h4150"},
    };
    sim::ReaderModel m = sim::ReaderModel::sample();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string why = sim::field_command(m, c.line);
        if (*c.refused == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.refused), std::string::npos) << why;
        const std::string field = (m.h4100_present ? sim::hex(m.h4100) : "-") + " " +
                                  (m.em4469_present ? sim::hex(m.em4469[5]) : "-") + " " +
                                  (m.h4150_present ? "h4150" : "-");
        EXPECT_EQ(field, c.field);
        if (*c.refused == '\0' && *c.line != '\0' && *c.line != '#') m.place_sample_tags();
    }
}

// A late reply holds up the frames behind it, as a real reader's does: they
// are answered in order once it went out, paced at the line's rate.
TEST(VirtualReaderFaults, LateReplyKeepsTheLaterFramesInOrder) {
    sim::Options o;
    o.pace_baud = 9600;
    sim::VirtualReader reader(o);
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    reader.set_faults(sim::parse_faults("on=1 delay=500"));
    RawLine line(reader.path());
    ASSERT_TRUE(line.ok());
    const auto t0 = std::chrono::steady_clock::now();
    line.send("~002202058B\r~002202068C\r");
    EXPECT_EQ(line.receive(36, 3s), "~00000805FA45C5F5\r~00000806F946C6F0\r");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms + 2 * 18 * 1ms);
    EXPECT_EQ(reader.frames(), (std::vector<std::string>{"~002202058B\r", "~002202068C\r"}));
}

// ---- framing -------------------------------------------------------------------------

TEST(VirtualReaderFraming, AsciiStartsAgainAtTilde) {
    sim::VirtualReader reader;
    RawLine line(reader.path());
    ASSERT_TRUE(line.ok());
    line.send("~0025");
    line.send("~00250027\r");
    EXPECT_EQ(line.receive(10, 2s), "~00000020\r");
    EXPECT_EQ(reader.frames(), (std::vector<std::string>{"~00250027\r"}));
}

// Half a binary frame, then a pause: the reader drops it, says so, and
// answers the next whole frame.
TEST(VirtualReaderFraming, BinaryDropsAPartialFrameAfterAPause) {
    sim::Options o;
    o.protocol = sim::Protocol::binary;
    sim::VirtualReader reader(o);
    RawLine line(reader.path());
    ASSERT_TRUE(line.ok());
    line.send(bytes_of({0x02, 0x08, 0x81}));
    std::this_thread::sleep_for(500ms);
    line.send(bytes_of({0x02, 0x04, 0xFE, 0x01, 0xFB, 0x03})); // field on
    EXPECT_EQ(line.receive(5, 2s), bytes_of({0x02, 0x03, 0x00, 0x03, 0x03}));
    EXPECT_EQ(reader.frames(), (std::vector<std::string>{bytes_of({2, 4, 0xFE, 1, 0xFB, 3})}));
    EXPECT_TRUE(
        contains(reader.notes(), "dropped a partial frame after a pause: \"\\x02\\x08\\x81\""));
}

// The log shows a binary login or password write with the password and the
// BCC as '*', as the trace shows ASCII ones; so does a dropped partial frame.
TEST(VirtualReaderFraming, BinaryLogHidesPasswords) {
    std::string dir = (std::filesystem::temp_directory_path() / "kestrel-sim-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::filesystem::path log = std::filesystem::path(dir) / "reader.log";
    {
        sim::Options o;
        o.protocol = sim::Protocol::binary;
        o.log_path = log.string();
        sim::VirtualReader reader(o);
        RawLine line(reader.path());
        ASSERT_TRUE(line.ok());
        const std::string no_tag = bytes_of({0x02, 0x03, 0x01, 0x02, 0x03});
        line.send(bytes_of({0x02, 0x07, 0x82, 0x7C, 0x2E, 0x9B, 0x41, 0x0D, 0x03})); // login
        EXPECT_EQ(line.receive(5, 2s), no_tag);
        line.send(bytes_of({0x02, 0x08, 0x81, 0x02, 0x7C, 0x2E, 0x9B, 0x41, 0x03, 0x03}));
        EXPECT_EQ(line.receive(5, 2s), no_tag); // block 2
        line.send(bytes_of({0x02, 0x08, 0x81, 0x05, 0x7C, 0x2E, 0x9B, 0x41, 0x04, 0x03}));
        EXPECT_EQ(line.receive(5, 2s), no_tag); // block 5: no password
        line.send(bytes_of({0x02, 0x07, 0x82, 0x7C, 0x2E}));
        std::this_thread::sleep_for(500ms);
        line.send(bytes_of({0x02, 0x04, 0xFE, 0x01, 0xFB, 0x03})); // field on
        EXPECT_EQ(line.receive(5, 2s), bytes_of({0x02, 0x03, 0x00, 0x03, 0x03}));
    }
    EXPECT_EQ(file_text(log), ">> <02><07><82>*****<03>\n"
                              "<< <02><03><01><02><03>\n"
                              ">> <02><08><81><02>*****<03>\n"
                              "<< <02><03><01><02><03>\n"
                              ">> <02><08><81><05>|.<9B>A<04><03>\n"
                              "<< <02><03><01><02><03>\n"
                              "-- binary: dropped a partial frame after a pause: "
                              "\"\\x02\\x07\\x82**\"\n"
                              ">> <02><04><FE><01><FB><03>\n"
                              "<< <02><03><00><03><03>\n");
    std::filesystem::remove_all(dir);
}

// Noise and frames without end: what the reader keeps stays bounded, and the
// latest is kept.
TEST(VirtualReaderRecord, StaysBounded) {
    sim::VirtualReader reader;
    reader.set_faults(sim::parse_faults("silent"));
    RawLine line(reader.path());
    ASSERT_TRUE(line.ok());
    const std::string noise(64 * 1024, 'n');
    for (size_t sent = 0; sent < 3 * sim::history_bytes; sent += noise.size())
        line.send(noise);
    std::string frames;
    for (size_t i = 0; i <= sim::history_frames; ++i)
        frames += "~\r";
    line.send(frames + "~last\r");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until &&
           (reader.frames().empty() || reader.frames().back() != "~last\r"))
        std::this_thread::sleep_for(10ms);
    const auto kept = reader.frames();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), "~last\r");
    EXPECT_EQ(kept.size(), sim::history_frames);
    const std::string bytes = reader.received();
    EXPECT_LE(bytes.size(), 2 * sim::history_bytes);
    EXPECT_GE(bytes.size(), sim::history_bytes);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), "~\r~last\r");
}

// ---- replaying a frame trace ---------------------------------------------------------

namespace {

// Each exchange as "line com: frame -> reply", "-> none" when the trace ended first.
std::string summary(const std::vector<sim::TracedExchange>& exchanges) {
    std::string out;
    for (const auto& e : exchanges) {
        out += std::to_string(e.line) + " " + std::to_string(e.com) + ": " +
               sim::trace_escape(e.frame) + " -> " +
               (e.answered ? sim::trace_escape(e.reply) : std::string("none")) + "; ";
    }
    return out;
}

// The message of the refusal, or "" when the trace is taken.
std::string refusal(const std::string& trace, unsigned com = 0) {
    try {
        sim::parse_trace(trace, com);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

const std::string tx = "T port=1 tx t=0.1 result=0 \"~\"\n";
const std::string rx = "T port=1 rx t=1 want=1 got=1 result=0 \"~\"\n";

} // namespace

TEST(FrameTrace, ReadsWhatThePageSays) {
    const auto e = sim::parse_trace(
        "# a comment\n"
        "\n"
        "2026-12-22T08:54:29.123456Z port=5 tx t=0.412 result=0 \"~0025\\\"\\\\\\x7F\\r\"\n"
        "2026-12-22T08:54:29.123456Z port=5 note what=later \"anything\"\n"
        "2026-12-22T08:54:29.223456Z port=5 rx t=100.5 want=10 got=3 result=0 later=1 \"~0\\n\"\n");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].frame, "~0025\"\\\x7F\r");
    EXPECT_EQ(e[0].reply, "~0\n");
    EXPECT_EQ(e[0].want, 10u);
    EXPECT_EQ(e[0].got, 3u);
    EXPECT_DOUBLE_EQ(e[0].write_ms, 0.412);
    EXPECT_DOUBLE_EQ(e[0].read_ms, 100.5);
    EXPECT_EQ(e[0].line, 3u);
    EXPECT_EQ(sim::trace_escape("a\"\\\r\n\x01\xFF~"), "a\\\"\\\\\\r\\n\\x01\\xFF~");

    const std::string v2 = "T port=7 com=2 pid=40 tx t=0.1 result=0 \"~A\"\n"
                           "T port=7 com=2 pid=41 tx t=0.1 result=0 \"~B\"\n"
                           "T port=8 com=3 pid=40 tx t=0.1 result=0 \"~C\"\n"
                           "T port=7 com=2 pid=41 rx t=1 want=2 got=1 result=0 \"b\"\n"
                           "T port=8 com=3 pid=40 rx t=1 want=2 got=1 result=0 \"c\"\n"
                           "T port=7 com=2 pid=40 rx t=1 want=2 got=1 result=0 \"a\"\n";
    const struct {
        std::string trace;
        unsigned com;
        std::string exchanges;
    } cases[] = {
        // Unknown events, with or without bytes, whatever their fields hold.
        {tx + "T port=1 mark\n" + "T later t=soon want=x \"\\q\n" + "T x \"\"\n" + rx, 0,
         "1 0: ~ -> ~; "},
        // Unknown fields, whatever their values; CR LF line ends; several spaces.
        {"T port=1  x= =y note=a\"b tx  t=0.1 result=0 \"~\"\r\n" + rx, 0, "1 0: ~ -> ~; "},
        {tx + "T port=1 rx t=86400000 want=1 got=0 result=4 \"\"\n", 0, "1 0: ~ -> ; "},
        {tx + "T port=1 rx t=5 want=1 got=0 result=4 \"\"", 0, "1 0: ~ -> ; "}, // no final LF
        // A program killed during its read: its last tx has no reply.
        {tx + rx + tx, 0, "1 0: ~ -> ~; 3 0: ~ -> none; "},
        // Version 1: several port= values pair up per port, as one reader's.
        {"T port=1 tx t=0.1 result=0 \"~A\"\nT port=2 tx t=0.1 result=0 \"~B\"\n"
         "T port=1 rx t=1 want=2 got=1 result=0 \"a\"\nT port=2 rx t=1 want=2 got=1 result=0 "
         "\"b\"\n",
         0, "1 0: ~A -> a; 2 0: ~B -> b; "},
        // Version 2: pairs per (pid, port), one reader picked by com=.
        {v2, 2, "1 2: ~A -> a; 2 2: ~B -> b; "},
        {v2, 3, "3 3: ~C -> c; "},
        // Lines lost by another process than the reader's.
        {v2 + "T port=1 com=1 pid=99 dropped=4 tx t=0.1 result=0 \"~D\"\n", 3, "3 3: ~C -> c; "},
        {"# " + std::string(sim::trace_line_limit - 2, 'x') + "\n" + tx + rx, 0, "2 0: ~ -> ~; "},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        std::vector<sim::TracedExchange> got;
        EXPECT_NO_THROW(got = sim::parse_trace(c.trace, c.com));
        EXPECT_EQ(summary(got), c.exchanges);
        // Fed a byte at a time, as a file may come, it reads the same.
        sim::TraceParser p(c.com);
        for (char ch : c.trace)
            p.feed(std::string_view(&ch, 1));
        EXPECT_EQ(summary(p.finish()), c.exchanges);
    }
}

TEST(FrameTrace, RefusesWithTheLine) {
    const std::string v2 = "T port=1 com=1 pid=5 tx t=0.1 result=0 \"~\"\n"
                           "T port=1 com=2 pid=6 tx t=0.1 result=0 \"~\"\n";
    const struct {
        std::string trace;
        std::string message;
        unsigned com = 0;
    } cases[] = {
        {rx, "trace line 1: an rx without a tx before it"},
        {tx + tx, "trace line 1: a tx without its rx (line 2 is the next tx of the same pid= "
                  "and port=)"},
        {tx + "T port=1 rx t=1 want=1 got=2 result=0 \"~\"\n",
         "trace line 2: got= is not the number of bytes"},
        {tx + "T port=1 rx t=1 want=1 result=0 \"\"\n", "trace line 2: rx needs got="},
        {"T port=1 tx result=0 \"~\"\n", "trace line 1: tx needs t="},
        {"T port=1 tx t=1 result=0\n", "trace line 1: tx needs its quoted bytes"},
        {"T port=1 tx t=1 result=0 \"~\n", "trace line 1: the quoted bytes do not end the line"},
        {"T port=1 tx t=1 result=x \"~\"\n", "trace line 1: result=x is not a number"},
        {"T port=1 tx t=1 t=2 result=0 \"~\"\n", "trace line 1: t= twice"},
        {"T port=1 tx rx t=1 result=0 \"~\"\n", "trace line 1: two events, tx and rx"},
        {"T port=1 t=1 result=0 \"~\"\n", "trace line 1: no event after the timestamp"},
        {"T port=1 tx t=0.1 result=0 \"\\q\"\n", "trace line 1: unknown escape \\q"},
        {"T port=1 tx t=0.1 result=0 \"\\x4\"\n", "trace line 1: \\x needs two hex digits"},
        {"T port=1 tx t=0.1 result=0 \"a\"b\"\n", "trace line 1: a \" inside the bytes"},
        {"T port=1 tx t=0.1 result=0 \"a\tb\"\n",
         "trace line 1: a raw byte \\x09 inside the bytes must be escaped"},
        {"T port=1 com=9 tx t=0.1 result=0 \"~\"\n", "trace line 1: com= is 1 to 8"},
        {"T port=1 com=0 tx t=0.1 result=0 \"~\"\n", "trace line 1: com= is 1 to 8"},
        {"T port=1 pid=x mark\n", "trace line 1: pid=x is not a number"},
        // What the trace held is shown escaped: no escape sequence reaches a terminal.
        {"T port=1 pid=\x1B[2J mark\n", "trace line 1: pid=\\x1B[2J is not a number"},
        {"T port=1 dropped=0 mark\n", "trace line 1: dropped=0: nothing was lost"},
        {"T port=1 com=1 tx t=0.1 result=0 \"~\"\nT port=1 com=2 rx t=1 want=1 got=0 result=4 "
         "\"\"\n",
         "trace line 2: com= differs from its tx's (line 1)"},
        {tx + "#" + std::string(sim::trace_line_limit, 'x') + "\n",
         "trace line 2: longer than 4096 bytes"},
        {v2, "the trace holds the exchanges of several readers (com=1 and com=2): pick one with "
             "--com N"},
        {tx + v2, "several readers (lines without com= (version 1), com=1 and com=2)"},
        {v2, "no exchange with com=3 in the trace (it holds com=1 and com=2)", 3},
        {"", "no exchange with com=3 in the trace (it holds none)", 3},
        {v2 + "T port=2 com=3 pid=6 dropped=2 tx t=0.1 result=0 \"~\"\n",
         "trace line 3: 2 lines were lost before it (the trace could not be written in time): "
         "the reader's exchanges are not all there",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace.substr(0, 200));
        EXPECT_NE(c.message, "");
        const std::string why = refusal(c.trace, c.com);
        EXPECT_NE(why.find(c.message), std::string::npos) << why;
    }
    // Milliseconds as the library writes them, at most a day.
    for (const char* t :
         {"x", "1e300", "inf", "nan", "-1", "+1", "1.5e3", ".5", "5.", "0x10", "", "1,5"}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(refusal(tx + "T port=1 rx t=" + t + " want=1 got=0 result=4 \"\"\n"),
                  "trace line 2: t=" + std::string(t) +
                      " is not milliseconds (digits, a point, digits)");
    }
    for (const std::string& t : {std::string("86400000.001"), std::string(400, '9')}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(refusal(tx + "T port=1 rx t=" + t + " want=1 got=0 result=4 \"\"\n"),
                  "trace line 2: t=" + t.substr(0, 40) + (t.size() > 40 ? "..." : "") +
                      " is above a day (86400000 ms)");
    }
}

namespace {

// One call of a recorded session: what it returned then, and the data it read.
struct Recorded {
    const char* what;
    std::function<uint16_t(int32_t, uint8_t*)> call;
    uint16_t result;
    const char* data; // the buffer afterwards, prefilled EE
};

const auto rd = [](uint32_t w) {
    return [w](int32_t p, uint8_t* b) { return rd_h4150_block(p, w, b); };
};
const auto on = [](int32_t p, uint8_t*) { return PowerOn(p); };
const auto login = [](uint32_t v) {
    return [v](int32_t p, uint8_t*) {
        const uint8_t pw[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        return Em4469_Login(p, pw);
    };
};

void replay(const char* trace, const std::vector<Recorded>& calls, unsigned com = 0) {
    SCOPED_TRACE(trace);
    SCOPED_TRACE(com);
    sim::Options o;
    o.replay = sim::read_trace((traces / trace).string(), com);
    std::vector<std::string> expected;
    for (const auto& e : *o.replay)
        expected.push_back(e.frame);
    sim::VirtualReader reader(o);
    setenv("KESTREL_COM2", reader.path().c_str(), 1);
    const int32_t port = PortOpen(1, 9600);
    ASSERT_GE(port, 0);
    for (const Recorded& c : calls) {
        SCOPED_TRACE(c.what);
        Buffer b = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(c.call(port, b.data()), c.result);
        EXPECT_EQ(sim::hex(b), c.data);
    }
    PortClose(port);
    unsetenv("KESTREL_COM2");
    // A password shows in the trace as '*', which stands for any character.
    // These traces were recorded before the library's probe, which the
    // reader answers itself.
    std::vector<std::string> frames;
    for (const std::string& f : reader.frames())
        if (f.rfind("~0031060000", 0) != 0) frames.push_back(f);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(sim::trace_frame_matches(expected[i], frames[i]))
            << "frame " << i << ": " << frames[i] << " against " << expected[i];
    EXPECT_EQ(reader.notes(), std::vector<std::string>{});
}

} // namespace

// Each shipped trace, replayed, gives the session's results and frames again.
TEST(FrameTrace, ShippedTracesReplay) {
    replay("h4150_late_short_corrupt.trace", {
                                                 {"PowerOn", on, 0, "EEEEEEEE"},
                                                 {"rd 5, late", rd(5), 1, "EEEEEEEE"},
                                                 {"rd 6", rd(6), 0, "06F946C6"},
                                                 {"rd 7, short", rd(7), 1, "EEEEEEEE"},
                                                 {"rd 8, corrupted", rd(8), 3, "EEEEEEEE"},
                                             });
    replay("em4469_login_garbage.trace",
           {
               {"PowerOn", on, 0, "EEEEEEEE"},
               {"wrong login", login(0), 3, "EEEEEEEE"},
               {"login", login(0x7C2E9B41), 0, "EEEEEEEE"},
               {"write 2",
                [](int32_t p, uint8_t*) {
                    const uint8_t d[4] = {0x11, 0x22, 0x33, 0x44};
                    return Em4469_WriteBlock(p, 2, d);
                },
                0, "EEEEEEEE"},
               {"h4100, garbage", [](int32_t p, uint8_t* b) { return read_h4100(p, b); }, 3,
                "EEEEEEEE"},
               {"h4100, status 01", [](int32_t p, uint8_t* b) { return read_h4100(p, b); }, 3,
                "EEEEEEEE"},
           });
    // Two processes wrote this one, with three readers; COM1's last read has no rx.
    replay("two_readers_v2.trace",
           {
               {"PowerOn", on, 0, "EEEEEEEE"},
               {"rd 5", rd(5), 0, "05FA45C5"},
               {"rd 6, the next process", rd(6), 0, "06F946C6"},
               {"rd 7, killed during the read", rd(7), 1, "EEEEEEEE"},
           },
           1);
    replay("two_readers_v2.trace",
           {
               {"PowerOn", on, 0, "EEEEEEEE"},
               {"h4100, after 300 ms", [](int32_t p, uint8_t* b) { return read_h4100(p, b); }, 0,
                "12345678"},
           },
           2);
    replay("two_readers_v2.trace",
           {
               {"PowerOn", on, 0, "EEEEEEEE"},
               {"EM4469 5", [](int32_t p, uint8_t* b) { return Em4469_ReadBlock(p, 5, b); }, 0,
                "446905F5"},
           },
           3);
    replay("h4150_trickle_silence.trace", {
                                              {"PowerOn", on, 0, "EEEEEEEE"},
                                              {"rd 5, trickle cut off", rd(5), 1, "EEEEEEEE"},
                                              {"rd 6, silent", rd(6), 1, "EEEEEEEE"},
                                              {"rd 7, uneven gaps", rd(7), 0, "07F847C7"},
                                          });
}

// A frame that is not the trace's next is reported and answered with nothing;
// the trace waits for the frame it holds. Neither side shows a password, not
// even one that a hand-written trace holds in clear.
TEST(FrameTrace, FrameThatDiffersIsReported) {
    const std::string login = "T port=1 tx t=0.1 result=0 \"~0033087C2E9B41FF\\r\"\n"
                              "T port=1 rx t=0.3 want=10 got=10 result=0 \"~00000020\\r\"\n";
    const uint8_t pw[4] = {0x01, 0x02, 0x03, 0x04}, em[4] = {0x7C, 0x2E, 0x9B, 0x41};
    const struct {
        std::string trace;
        std::function<uint16_t(int32_t)> wrong, right;
        std::string note;
    } cases[] = {
        {file_text(traces / "em4469_login_garbage.trace"), [](int32_t p) { return PowerOff(p); },
         [](int32_t p) { return PowerOn(p); },
         "replay: frame 1 differs from the trace: expected \"~00250027\\r\" (line 7), got "
         "\"~00260028\\r\""},
        {login, [&](int32_t p) { return csc_h4150(p, pw); },
         [&](int32_t p) { return Em4469_Login(p, em); },
         "replay: frame 1 differs from the trace: expected \"~003308**********\\r\" (line 1), got "
         "\"~002008**********\\r\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        sim::Options o;
        o.replay = sim::parse_trace(c.trace);
        sim::VirtualReader reader(o);
        setenv("KESTREL_COM2", reader.path().c_str(), 1);
        const int32_t port = PortOpen(1, 9600);
        ASSERT_GE(port, 0);
        EXPECT_EQ(c.wrong(port), 1);
        EXPECT_EQ(c.right(port), 0);
        PortClose(port);
        unsetenv("KESTREL_COM2");
        EXPECT_EQ(reader.notes(), std::vector<std::string>{c.note});
    }
}

// The replay keeps the trace's timing: a full reply after its time, a short one
// 100 ms before (the gap ended it), a cut-off one spread over the wait.
TEST(FrameTrace, ReplayKeepsTheTiming) {
    const struct {
        const char* rx;
        uint16_t result;
        long long at_least_ms;
    } cases[] = {
        {"rx t=400.0 want=10 got=10 result=0 \"~00000020\\r\"", 0, 380},
        {"rx t=500.0 want=10 got=5 result=0 \"~0000\"", 3, 380}, // cut short
        {"rx t=1000.5 want=10 got=6 result=4 \"~00000\"", 1, 950},
        {"rx t=1000.5 want=10 got=0 result=4 \"\"", 1, 950},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rx);
        sim::Options o;
        o.replay = sim::parse_trace(std::string("T port=3 tx t=0.050 result=0 \"~00250027\\r\"\n") +
                                    "T port=3 " + c.rx + "\n");
        sim::VirtualReader reader(o);
        setenv("KESTREL_COM2", reader.path().c_str(), 1);
        const int32_t port = PortOpen(1, 9600);
        ASSERT_GE(port, 0);
        EXPECT_GE(elapsed_ms([&] { EXPECT_EQ(PowerOn(port), c.result); }), c.at_least_ms);
        PortClose(port);
        unsetenv("KESTREL_COM2");
    }
}

// ---- the adapter's latency timer -----------------------------------------------------

// Reply bytes are held until the timer runs out, or until the adapter's buffer
// is full: then those go at once and the rest wait for the timer again.
TEST(AdapterLatency, HoldsBytesUntilTheTimerOrAFullBuffer) {
    sim::Options o;
    o.latency_ms = 300;
    sim::VirtualReader reader(o);
    reader.set_faults(sim::parse_faults("on=2 raw=" + std::string(100, 'x')));
    RawLine line(reader.path());
    ASSERT_TRUE(line.ok());

    const auto t0 = std::chrono::steady_clock::now();
    line.send("~00250027\r");
    EXPECT_EQ(line.receive(10, 3s), "~00000020\r");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 280ms);

    line.send("~00250027\r");
    EXPECT_EQ(line.receive(62, 250ms), std::string(62, 'x')); // a full buffer goes at once
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(line.receive(38, 3s), std::string(38, 'x'));
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 200ms);
}
