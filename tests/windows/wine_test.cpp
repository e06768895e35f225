// kestrel.dll and kestrelctl.exe under Wine, against readers on ptys of our own.
//
// Wine maps each COM number to a Unix device through its registry, and gives
// the machine's real serial port to any number left unmapped. So before the
// Windows side may send a byte, COM1..COM16 are all mapped to ptys made here
// and the dosdevices links are read back; afterwards the mapping is reset to
// /dev/null. The Windows side is a small agent (agent.c) that makes one library
// call per line and times it; every byte on the wire is checked here.
//
//   COM1   virtual reader          COM2   a bare pty: bytes by hand
//   COM4   a regular file          COM12  a second virtual reader
//   the other numbers: one silent pty
//
// usage: kestrel_wine_tests --loader WINE --wineserver WINESERVER --prefix DIR
//                           --agent AGENT.EXE --kestrelctl KESTRELCTL.EXE [gtest flags]
#include "ascii_protocol.h"
#include "line_speed.h"
#include "net_fixture.h"
#include "virtual_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Config {
    std::string loader, wineserver, prefix, agent, kestrelctl, arch;
};
Config config;

constexpr int com_count = 16; // every number the tests could reach, and more

std::string frame(const char* text) {
    return std::string(text) + "\r";
}

// ---- a pty of our own ------------------------------------------------------

class Pty {
  public:
    Pty() {
        char name[256];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        path_ = name;
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Pty() {
        close(master_);
        close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }
    int slave() const { return slave_; }

    // What arrives until `until` returns true or `limit` passes.
    template <class Done> std::string read_until(std::chrono::milliseconds limit, Done done) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done(got)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // One frame: up to and including CR.
    std::string read_frame(std::chrono::milliseconds limit = 10s) {
        return read_until(limit,
                          [](const std::string& s) { return !s.empty() && s.back() == '\r'; });
    }
    std::string read_for(std::chrono::milliseconds span) {
        return read_until(span, [](const std::string&) { return false; });
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

  private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

// ---- processes -------------------------------------------------------------

std::vector<std::string> wine_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        if (v.rfind("WINE", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 || v.rfind("KESTREL_", 0) == 0 ||
            v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0)
            continue;
        env.push_back(v);
    }
    // Wine makes menus and folders in the user's home: give it one beside the prefix.
    const fs::path home = fs::path(config.prefix).parent_path() / "home";
    fs::create_directories(home);
    env.push_back("HOME=" + home.string());
    env.push_back("WINEPREFIX=" + config.prefix);
    env.push_back("WINEDEBUG=-all");
    if (!config.arch.empty())
        env.push_back("WINEARCH=" + config.arch); // used when the prefix is made
    // No Mono or Gecko dialogs, no menu entries.
    env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=d;winemenubuilder.exe=d");
    // kestrelctl.exe finds kestrel.dll beside the agent.
    env.push_back("WINEPATH=Z:" + fs::path(config.agent).parent_path().string());
    return env;
}

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1; // our ends of its stdin and stdout
};

// Starts argv with pipes on stdin and stdout (stderr is ours).
Child spawn(const std::vector<std::string>& argv) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> env = wine_environment();
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child c;
    const int rc = posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(to[0]);
    close(from[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    c.in = to[1];
    c.out = from[0];
    return c;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs argv to the end; returns its exit status and stdout.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    Child c = spawn(argv);
    close(c.in);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(c.out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    close(c.out);
    return {wait_for(c.pid), out};
}

std::string windows_path(const std::string& unix_path) {
    std::string p = "Z:" + unix_path;
    for (char& ch : p)
        if (ch == '/') ch = '\\';
    return p;
}

// The agent: one request line in, one answer line out.
class Agent {
  public:
    void start() {
        child_ = spawn({config.loader, config.agent});
        const std::string hello = answer(60s);
        if (hello != "ready") throw std::runtime_error("agent did not start: '" + hello + "'");
    }
    void stop() {
        if (child_.pid < 0) return;
        const std::string quit = "quit\n";
        (void)!write(child_.in, quit.data(), quit.size());
        close(child_.in);
        close(child_.out);
        // It ends at once after "quit"; one that hangs is ended by its id.
        bool exited = false;
        for (int i = 0; i < 100 && !exited; ++i) {
            exited = waitpid(child_.pid, nullptr, WNOHANG) == child_.pid;
            if (!exited) std::this_thread::sleep_for(100ms);
        }
        if (!exited) {
            kill(child_.pid, SIGKILL);
            wait_for(child_.pid);
        }
        child_.pid = -1;
    }
    std::string ask(const std::string& request) {
        const std::string line = request + "\n";
        if (write(child_.in, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "(agent gone)";
        return answer(30s);
    }

  private:
    std::string answer(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "(no answer)";
            pollfd p{child_.out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = read(child_.out, buf, sizeof buf);
            if (n <= 0) return "(agent gone)";
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
    Child child_;
    std::string pending_;
};

// ---- the session: ptys, mapping, agent --------------------------------------

struct Session {
    sim::VirtualReader reader;      // COM1
    sim::VirtualReader second;      // COM12
    Pty peer;                       // COM2
    Pty silent;                     // the spare numbers
    std::string not_a_line;         // COM4: a regular file
    std::map<int, std::string> map; // COM number -> Unix device
    Agent agent;
    int lock = -1;

    void write_mapping(const std::map<int, std::string>& m, const std::string& file) {
        std::ofstream reg(file);
        reg << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\n";
        for (const auto& [com, device] : m)
            reg << "\"COM" << com << "\"=\"" << device << "\"\n";
    }
    // Imports the mapping and ends the Wine session, so that the next program
    // starts one that sees it.
    bool apply(const std::map<int, std::string>& m, const char* name) {
        const std::string file = config.prefix + "/../" + name;
        write_mapping(m, file);
        const auto [status, out] = run(
            {config.loader, "reg", "import", windows_path(fs::absolute(file).lexically_normal())});
        run({config.wineserver, "-k"});
        run({config.wineserver, "-w"});
        return status == 0;
    }
    // Every COM number must lead to a device of ours before anything is sent.
    std::string mapping_problem() {
        for (int com = 1; com <= com_count; ++com) {
            std::error_code ec;
            const fs::path link =
                fs::path(config.prefix) / "dosdevices" / ("com" + std::to_string(com));
            const std::string target = fs::read_symlink(link, ec).string();
            if (target != map[com])
                return "com" + std::to_string(com) + " -> '" + target + "', expected '" + map[com] +
                       "'";
        }
        return "";
    }

    bool start() {
        fs::create_directories(config.prefix);
        // One run at a time per prefix: two would overwrite each other's mapping.
        lock = open((config.prefix + "/../wine-tests.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC,
                    0600);
        if (lock < 0 || flock(lock, LOCK_EX) != 0) return false;

        not_a_line = fs::absolute(config.prefix + "/../not-a-serial-line").lexically_normal();
        std::ofstream(not_a_line) << "";
        for (int com = 1; com <= com_count; ++com)
            map[com] = silent.path();
        map[1] = reader.path();
        map[2] = peer.path();
        map[4] = not_a_line;
        map[12] = second.path();

        if (!apply(map, "ports.reg")) {
            std::fprintf(stderr, "wine tests: could not import the COM mapping\n");
            return false;
        }
        agent.start();
        // The links appear while the session starts; wait for them a while.
        std::string problem;
        for (int i = 0; i < 100; ++i) {
            problem = mapping_problem();
            if (problem.empty()) return true;
            std::this_thread::sleep_for(100ms);
        }
        std::fprintf(stderr, "wine tests: COM mapping not in place (%s); nothing sent\n",
                     problem.c_str());
        return false;
    }
    void finish() {
        agent.stop();
        std::map<int, std::string> reset;
        for (int com = 1; com <= com_count; ++com)
            reset[com] = "/dev/null";
        apply(reset, "ports-reset.reg");
        if (lock >= 0) close(lock);
    }
};

Session* session = nullptr;

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

// A library call's answer: result, milliseconds, output bytes as hex.
struct Answer {
    int result = -1;
    long ms = -1;
    std::string data;
};

Answer call(const std::string& request) {
    const auto w = words(session->agent.ask("call " + request));
    Answer a;
    if (w.size() >= 2) {
        a.result = std::stoi(w[0]);
        a.ms = std::stol(w[1]);
    }
    if (w.size() >= 3) a.data = w[2];
    return a;
}

struct Opened {
    long handle = 0;
    unsigned long error = 0;
    int errno_value = 0;
};

Opened open_port(unsigned number, unsigned long baud) {
    const auto w =
        words(session->agent.ask("open " + std::to_string(number) + " " + std::to_string(baud)));
    Opened o;
    if (w.size() == 3) o = {std::stol(w[0]), std::stoul(w[1]), std::stoi(w[2])};
    return o;
}

int close_port(long handle) {
    return std::stoi(session->agent.ask("close " + std::to_string(handle)));
}

// A fresh handle's first call (and the first after one that got no whole
// reply) sends this probe, an EEPROM read of block 0, before its own frame.
const std::string probe = frame("~00310600000751");

std::string eeprom_read(unsigned block, unsigned offset, unsigned count) {
    return sim::build_ascii_reply(0x31, std::vector<uint8_t>{static_cast<uint8_t>(block),
                                                             static_cast<uint8_t>(offset),
                                                             static_cast<uint8_t>(count)});
}

// The bare pty answers the EEPROM read it is sent with that many zero bytes,
// `before` ahead of them.
void answer_eeprom_read(const std::string& expected, const std::string& before = "") {
    const std::string got = session->peer.read_frame();
    EXPECT_EQ(got, expected);
    if (got == expected) {
        const unsigned count = static_cast<unsigned>(std::stoul(got.substr(11, 2), nullptr, 16));
        session->peer.send(before + sim::build_ascii_reply(0, std::vector<uint8_t>(count, 0)));
    }
}

class Wine : public ::testing::Test {
  protected:
    void SetUp() override {
        session->reader.with_model([](sim::ReaderModel& m) {
            m = sim::ReaderModel::sample();
            m.rf = true;
        });
        session->reader.set_faults({});
        session->reader.clear_record();
        session->second.clear_record();
        session->peer.read_for(0ms);
    }
    void TearDown() override {
        for (long h : opened)
            close_port(h);
    }
    // Opens and remembers for TearDown.
    long open_ok(unsigned number, unsigned long baud = 9600) {
        const Opened o = open_port(number, baud);
        EXPECT_GE(o.handle, 0) << "COM" << number + 1 << " error " << o.error << " errno "
                               << o.errno_value;
        if (o.handle >= 0) opened.push_back(o.handle);
        return o.handle;
    }
    // Through a virtual reader, past the fresh handle's probe: a read of no
    // bytes, with nothing recorded after it.
    long open_in_step(unsigned number) {
        const long port = open_ok(number);
        EXPECT_EQ(call("read_eep_buffer " + h(port) + " 0 0 0").result, 0);
        session->reader.clear_record();
        session->second.clear_record();
        return port;
    }
    // The bare pty (COM2), past the probe: it is answered by hand, then the
    // read of no bytes it came before.
    long open_peer_in_step() {
        const long port = open_ok(1);
        std::thread peer([] {
            answer_eeprom_read(probe);
            answer_eeprom_read(eeprom_read(0, 0, 0));
        });
        EXPECT_EQ(call("read_eep_buffer " + h(port) + " 0 0 0").result, 0);
        peer.join();
        return port;
    }
    std::string h(long handle) { return std::to_string(handle); }
    std::vector<long> opened;
};

std::string word_read(unsigned w) {
    return sim::build_ascii_reply(0x22, std::vector<uint8_t>{static_cast<uint8_t>(w)});
}

std::string word_write(unsigned w, const std::string& hex8) {
    std::vector<uint8_t> d{static_cast<uint8_t>(w)};
    for (size_t i = 0; i < 8; i += 2)
        d.push_back(static_cast<uint8_t>(std::stoul(hex8.substr(i, 2), nullptr, 16)));
    return sim::build_ascii_reply(0x21, d);
}

// The sample tag's user area (words 3..31) as hex.
std::string sample_area() {
    const sim::ReaderModel m = sim::ReaderModel::sample();
    std::string s;
    for (unsigned w = 3; w <= 31; ++w)
        s += sim::hex(m.h4150[w]);
    return s;
}

} // namespace

// ---- the DLL itself -----------------------------------------------------------

TEST_F(Wine, AllTwentySevenNamesAreFoundUndecorated) {
    EXPECT_EQ(session->agent.ask("exports"), "all 27");
}

TEST_F(Wine, StdcallCalleePopsItsArguments) {
    const std::string answer = session->agent.ask("stdcall");
    if (answer == "none") GTEST_SKIP() << "64-bit: there is one calling convention";
    EXPECT_EQ(answer, "0 4BE7"); // esp where it was; HexToAsc wrote the text
}

// ---- frames through the virtual reader ------------------------------------------

TEST_F(Wine, WorkedFramesGoOutByteForByte) {
    struct Case {
        const char* request; // after the handle
        const char* frame;
        int result;
        const char* data;
    };
    const Case cases[] = {
        {"PowerOn", "~00250027", 0, ""},
        {"PowerOff", "~00260028", 0, ""},
        {"dv_beep %h 1", "~002702018C", 0, ""},
        {"rd_h4150_block %h 5", "~002202058B", 0, "05FA45C5"},
        {"write_h4150_block %h 5 12345678", "~00210A05123456783D", 0, ""},
    };
    const long port = open_in_step(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        session->reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
        session->reader.clear_record();
        std::string request = c.request;
        const size_t at = request.find("%h");
        if (at == std::string::npos)
            request += " " + h(port);
        else
            request.replace(at, 2, h(port));
        const Answer a = call(request);
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.data, c.data);
        EXPECT_EQ(session->reader.received(), frame(c.frame));
    }
}

TEST_F(Wine, BufferReadRunsAllTwentyNineWordReads) {
    const long port = open_in_step(0);
    const Answer a = call("read_h4150_buffer " + h(port) + " 0 116");
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.data, sample_area());
    std::vector<std::string> frames;
    for (unsigned w = 3; w <= 31; ++w)
        frames.push_back(word_read(w));
    EXPECT_EQ(session->reader.frames(), frames);
}

TEST_F(Wine, ByteRangeWriteReadsPartWordsThenWritesEachWord) {
    const long port = open_in_step(0);
    // Bytes 2..8: the end of word 3, all of word 4, the start of word 5.
    const Answer a = call("write_h4150_buffer " + h(port) + " 2 80818283848586");
    EXPECT_EQ(a.result, 0);
    const std::string area = sample_area();
    const std::string w3 = area.substr(0, 4) + "8081";
    const std::string w5 = "86" + area.substr(8 * 2 + 2, 6);
    EXPECT_EQ(session->reader.frames(),
              (std::vector{word_read(3), word_read(5), word_write(3, w3), word_write(4, "82838485"),
                           word_write(5, w5)}));
}

// ---- timing and late bytes, with a bare pty as the reader ---------------------------

TEST_F(Wine, NoReplyGivesUpAfterOneSecond) {
    const long port = open_peer_in_step();
    const Answer a = call("PowerOn " + h(port));
    EXPECT_EQ(session->peer.read_for(200ms), frame("~00250027"));
    EXPECT_EQ(a.result, 1);
    EXPECT_GE(a.ms, 950);
    EXPECT_LT(a.ms, 3000);
}

// A fresh handle's probe that gets no reply: the call gives up after the same
// second, and its own frame is never sent.
TEST_F(Wine, FreshHandleWhoseProbeGetsNoReplySendsNothingElse) {
    const long port = open_ok(1);
    const Answer a = call("PowerOn " + h(port));
    EXPECT_EQ(session->peer.read_for(200ms), probe);
    EXPECT_EQ(a.result, 1);
    EXPECT_GE(a.ms, 950);
    EXPECT_LT(a.ms, 3000);
}

TEST_F(Wine, FullReplyIsReadIntact) {
    const long port = open_peer_in_step();
    std::thread reader([&] {
        if (session->peer.read_frame() == frame("~002202058B"))
            session->peer.send(frame("~0000081234ABCDFC"));
    });
    const Answer a = call("rd_h4150_block " + h(port) + " 5");
    reader.join();
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.data, "1234ABCD");
    EXPECT_LT(a.ms, 900);
}

TEST_F(Wine, ShortReplyEndsAfterTheHundredMillisecondGap) {
    const long port = open_peer_in_step();
    std::thread reader([&] {
        if (session->peer.read_frame() == frame("~00250027")) session->peer.send("~00");
    });
    const Answer a = call("PowerOn " + h(port));
    reader.join();
    // 3: the read ended on the gap with positions 3.. unfilled; a read that
    // waited for all ten characters would have given up (1).
    EXPECT_EQ(a.result, 3);
    EXPECT_GE(a.ms, 90);
    EXPECT_LT(a.ms, 900);
}

// A reply with another right behind it (sent twice, or a late one first) is
// not taken: what waits in the driver after it fails the call at once, and the
// next call gets back in step with a probe. The refusal is shorter than the
// read's reply: what follows it is read with it or left waiting, either fails.
TEST_F(Wine, BytesWaitingBehindTheReplyFailTheCall) {
    const std::string refusal = sim::build_ascii_reply(0x01, std::vector<uint8_t>{});
    for (const std::string& reply : {frame("~0000081234ABCDFC"), refusal}) {
        SCOPED_TRACE(reply);
        const long port = open_peer_in_step();
        std::thread reader([&] {
            if (session->peer.read_frame() == frame("~002202058B"))
                session->peer.send(reply + frame("~00000020"));
        });
        const Answer a = call("rd_h4150_block " + h(port) + " 5");
        reader.join();
        EXPECT_EQ(a.result, 1);
        EXPECT_EQ(a.data, "EEEEEEEE");                 // nothing stored
        EXPECT_EQ(session->agent.ask("errno"), "122"); // ENOMSG in mingw-w64's errno.h
        EXPECT_LT(a.ms, 900);
        std::thread again([&] {
            answer_eeprom_read(probe);
            if (session->peer.read_frame() == frame("~002202058B"))
                session->peer.send(frame("~0000081234ABCDFC"));
        });
        const Answer b = call("rd_h4150_block " + h(port) + " 5");
        again.join();
        EXPECT_EQ(b.result, 0);
        EXPECT_EQ(b.data, "1234ABCD");
        EXPECT_EQ(session->peer.read_for(200ms), "");
        EXPECT_EQ(close_port(port), 0);
        opened.clear();
    }
}

// The late reply is waiting when the next call starts, or comes between that
// call's probe and the probe's reply (the reader answers in order).
TEST_F(Wine, LateReplyAfterAGiveUpIsDiscardedBeforeTheNextFrame) {
    for (const bool behind_the_probe : {false, true}) {
        SCOPED_TRACE(behind_the_probe ? "ahead of the probe's reply" : "before the call");
        const long port = open_peer_in_step();
        const Answer first = call("PowerOn " + h(port));
        EXPECT_EQ(session->peer.read_frame(), frame("~00250027"));
        EXPECT_EQ(first.result, 1);
        const std::string late = frame("~00010027"); // too late, and with a bad status
        if (!behind_the_probe) session->peer.send(late);
        std::thread reader([&] {
            answer_eeprom_read(probe, behind_the_probe ? late : "");
            if (session->peer.read_frame() == frame("~00250027"))
                session->peer.send(frame("~00000020"));
        });
        const Answer second = call("PowerOn " + h(port));
        reader.join();
        EXPECT_EQ(second.result, 0); // 3 or 1 if the stale reply had been read
        EXPECT_LT(second.ms, 900);
        EXPECT_EQ(session->peer.read_for(200ms), "");
        EXPECT_EQ(close_port(port), 0);
        opened.clear();
    }
}

TEST_F(Wine, ReplyTricklingThroughTheGiveUpLeavesTheNextCallClean) {
    const long port = open_peer_in_step();
    const std::string slow = frame("~00000811223344BC");
    std::thread trickle([&] {
        if (session->peer.read_frame() != frame("~002202058B")) return;
        for (char ch : slow) { // one character each 80 ms: never a 100 ms gap
            session->peer.send(std::string(1, ch));
            std::this_thread::sleep_for(80ms);
        }
    });
    const Answer first = call("rd_h4150_block " + h(port) + " 5");
    trickle.join(); // the rest of it arrived after the give-up
    EXPECT_NE(first.result, 0);
    std::thread reader([&] {
        answer_eeprom_read(probe); // the give-up put the handle out of step
        if (session->peer.read_frame() == frame("~002202058B"))
            session->peer.send(frame("~0000081234ABCDFC"));
    });
    const Answer second = call("rd_h4150_block " + h(port) + " 5");
    reader.join();
    EXPECT_EQ(second.result, 0);
    EXPECT_EQ(second.data, "1234ABCD");
}

TEST_F(Wine, RateAndLineFormatReachTheLine) {
    for (unsigned long baud : {9600ul, 19200ul, 115200ul}) {
        SCOPED_TRACE(baud);
        // A line left with two stop bits and XON/XOFF by an earlier program.
        termios t{};
        ASSERT_EQ(tcgetattr(session->peer.slave(), &t), 0);
        t.c_cflag |= CSTOPB;
        t.c_iflag |= IXON | IXOFF;
        ASSERT_EQ(tcsetattr(session->peer.slave(), TCSANOW, &t), 0);
        const long port = open_ok(1, baud);
        ASSERT_EQ(tcgetattr(session->peer.slave(), &t), 0);
        EXPECT_EQ(cfgetospeed(&t), baud == 9600 ? B9600 : baud == 19200 ? B19200 : B115200);
        EXPECT_EQ(t.c_cflag & CSTOPB, 0u);         // one stop bit
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u); // no software flow control
        EXPECT_EQ(close_port(port), 0);
        opened.clear();
    }
}

// ---- opening and closing ----------------------------------------------------------

TEST_F(Wine, FailedOpensGiveNoPortAndSayWhy) {
    const Opened eight = open_port(8, 9600);
    EXPECT_EQ(eight.handle, -13);
    EXPECT_EQ(eight.errno_value, ERANGE); // as on Linux, not ENOENT
    EXPECT_EQ(open_port(65535, 9600).handle, -13);
    // COM4 leads to a regular file: there are no line settings to read.
    const Opened file = open_port(3, 9600);
    EXPECT_EQ(file.handle, -13);
    EXPECT_NE(file.error, 0u);
    // A name that does not exist.
    session->agent.ask("env KESTREL_COM3 \\\\.\\KESTREL-NO-SUCH-PORT");
    const Opened missing = open_port(2, 9600);
    session->agent.ask("env KESTREL_COM3");
    EXPECT_EQ(missing.handle, -13);
    EXPECT_EQ(missing.error, 2u); // ERROR_FILE_NOT_FOUND
    EXPECT_EQ(missing.errno_value, ENOENT);
    // A refused rate leaves the port free for the next open.
    const Opened zero = open_port(0, 0);
    EXPECT_EQ(zero.handle, -13);
    EXPECT_EQ(zero.error, 87u); // ERROR_INVALID_PARAMETER
    open_ok(0);
    EXPECT_EQ(session->reader.received(), "");
}

TEST_F(Wine, CloseRefusesHandlesThatAreNotOpenAndTheyReachNothing) {
    EXPECT_EQ(close_port(-13), 1);
    const Opened o = open_port(0, 9600);
    ASSERT_GE(o.handle, 0);
    EXPECT_EQ(close_port(o.handle), 0);
    EXPECT_EQ(close_port(o.handle), 1);
    EXPECT_EQ(call("PowerOn " + h(o.handle)).result, 1);
    EXPECT_EQ(session->reader.received(), "");
}

TEST_F(Wine, EnvironmentNamesAnotherComPort) {
    session->agent.ask("env KESTREL_COM1 \\\\.\\COM12");
    const long port = open_ok(0);
    session->agent.ask("env KESTREL_COM1");
    EXPECT_EQ(call("PowerOn " + h(port)).result, 0);
    EXPECT_EQ(session->second.received(), probe + frame("~00250027")); // a fresh handle
    EXPECT_EQ(session->reader.received(), "");
}

TEST_F(Wine, TraceRecordsEachFrameAndItsReply) {
    const std::string file = fs::path(config.prefix).parent_path() / "trace.txt";
    fs::remove(file);
    session->agent.ask("env KESTREL_TRACE " + windows_path(file));
    const long port = open_ok(0);
    EXPECT_EQ(call("rd_h4150_block " + h(port) + " 5").result, 0);
    session->agent.ask("env KESTREL_TRACE");
    std::ifstream in(file);
    // A fresh handle: the probe and its reply (the sample's EEPROM block 0), then the call's.
    const std::pair<const char*, const char*> pairs[] = {
        {" result=0 \"~00310600000751\\r\"",
         " want=24 got=24 result=0 \"~00000E00010203040506EA\\r\""},
        {" result=0 \"~002202058B\\r\"", " want=18 got=18 result=0 \"~00000805FA45C5F5\\r\""},
    };
    for (const auto& [sent, came] : pairs) {
        std::string tx, rx;
        std::getline(in, tx);
        std::getline(in, rx);
        EXPECT_NE(tx.find(" port=" + h(port) + " com=1 pid="), std::string::npos) << tx;
        EXPECT_NE(tx.find(" tx t="), std::string::npos) << tx;
        EXPECT_NE(tx.find(sent), std::string::npos) << tx;
        EXPECT_NE(rx.find(" rx t="), std::string::npos) << rx;
        EXPECT_NE(rx.find(came), std::string::npos) << rx;
        EXPECT_EQ(tx.size() > 27 ? tx.substr(26, 2) : "", "Z ") << tx;
    }
    std::string rest;
    EXPECT_FALSE(std::getline(in, rest)) << rest;
}

// ---- kestrelctl.exe ------------------------------------------------------------

TEST_F(Wine, KestrelctlExeKeepsItsCommandsAndExitStatuses) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
    };
    // The exit statuses of every kestrelctl: 1 a reader operation failed,
    // 2 usage, 3 the port could not be opened.
    const Case cases[] = {
        {{"h4150", "read", "5"}, 0, "05FA45C5"},
        {{"--port", "2", "rf", "on"}, 1, ""}, // the bare pty never answers
        {{"--device", "\\\\.\\KESTREL-NO-SUCH-PORT", "rf", "on"}, 3, ""},
        {{"frobnicate"}, 2, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{config.loader, config.kestrelctl};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.back());
        auto [status, out] = run(argv);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.out);
    }
    // Each run opens a fresh handle: its probe goes first, and on the silent
    // pty the call gives up on the probe without sending its own frame.
    EXPECT_EQ(session->reader.frames(), (std::vector{probe, word_read(5)}));
    EXPECT_EQ(session->peer.read_for(200ms), probe);
}

// ---- network ports ---------------------------------------------------------------

// The DLL's tcp:// and rfc2217:// ports against the real ser2net on this
// machine (Wine's winsock is the host's sockets), serving a reader on a pty.
TEST_F(Wine, NetworkPortsThroughSer2net) {
    if (!nettest::have_ser2net())
        GTEST_SKIP() << "no " << nettest::ser2net_program << " (Debian package ser2net): skipped";
    sim::VirtualReader reader;
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    auto server = std::make_unique<nettest::Ser2net>(reader.path());
    const std::string raw = "tcp://127.0.0.1:" + std::to_string(server->raw);
    const std::string rfc2217 = "rfc2217://127.0.0.1:" + std::to_string(server->rfc2217);
    for (const auto& [url, rate] : {std::pair{raw, 9600ul}, std::pair{rfc2217, 115200ul}}) {
        SCOPED_TRACE(url);
        session->agent.ask("env KESTREL_COM3 " + url);
        const long port = open_ok(2, rate);
        if (rfc2217 == url) {
            const int fd = open(reader.path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
            unsigned in = 0, out = 0;
            EXPECT_EQ(line_speeds(fd, &in, &out), 0);
            close(fd);
            EXPECT_EQ(out, rate);
        }
        reader.clear_record();
        EXPECT_EQ(call("PowerOn " + h(port)).result, 0);
        const Answer word = call("rd_h4150_block " + h(port) + " 5");
        EXPECT_EQ(word.result, 0);
        EXPECT_EQ(word.data, "05FA45C5");
        const Answer dump = call("read_h4150_buffer " + h(port) + " 0 116");
        EXPECT_EQ(dump.result, 0);
        EXPECT_EQ(dump.data.substr(0, 8), "03FC43C3");
        std::string frames = probe + frame("~00250027") + frame("~002202058B"); // a fresh handle
        for (unsigned w = 3; w <= 31; ++w)
            frames += word_read(w);
        EXPECT_EQ(reader.received(), frames);

        // A second open in this process is refused before ser2net sees it, as a
        // serial port's second open: EWOULDBLOCK, 140 in mingw-w64's errno.h.
        session->agent.ask("env KESTREL_COM4 " + url);
        const auto second = words(session->agent.ask("open 3 9600"));
        ASSERT_EQ(second.size(), 3u);
        EXPECT_EQ(second[0], "-13");
        EXPECT_EQ(second[2], "140");
        session->agent.ask("env KESTREL_COM4");
        EXPECT_EQ(close_port(port), 0);
        opened.clear();
        std::this_thread::sleep_for(100ms); // ser2net's other accepter frees the device
    }

    // ser2net killed in the middle of a dump: a hang-up at once, and the
    // handle fails at once until it is closed.
    session->agent.ask("env KESTREL_COM3 " + raw);
    const long port = open_ok(2);
    reader.set_faults(sim::parse_faults("on=6 delay=800")); // the dump waits there
    std::thread killer([&] {
        reader.wait_frames(6, 10s);
        std::this_thread::sleep_for(50ms);
        server.reset();
    });
    const Answer cut = call("read_h4150_buffer " + h(port) + " 0 116");
    killer.join();
    EXPECT_NE(cut.result, 0);
    EXPECT_LT(cut.ms, 700); // at the hang-up, not after the late reply or the 1000 ms
    const Answer after = call("PowerOn " + h(port));
    EXPECT_EQ(after.result, 1);
    EXPECT_LT(after.ms, 500);
    EXPECT_EQ(close_port(port), 0);
    opened.clear();
    session->agent.ask("env KESTREL_COM3");
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--loader")
            config.loader = value;
        else if (key == "--wineserver")
            config.wineserver = value;
        else if (key == "--prefix")
            config.prefix = value;
        else if (key == "--agent")
            config.agent = value;
        else if (key == "--kestrelctl")
            config.kestrelctl = value;
        else if (key == "--arch")
            config.arch = value;
        else {
            std::fprintf(stderr, "wine tests: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (config.loader.empty() || config.wineserver.empty() || config.prefix.empty() ||
        config.agent.empty() || config.kestrelctl.empty()) {
        std::fprintf(stderr,
                     "usage: %s --loader WINE --wineserver WINESERVER --prefix DIR "
                     "--agent AGENT.EXE --kestrelctl KESTRELCTL.EXE\n",
                     argv[0]);
        return 2;
    }
    for (std::string* path : {&config.prefix, &config.agent, &config.kestrelctl})
        *path = fs::absolute(*path).lexically_normal();
    signal(SIGPIPE, SIG_IGN);
    Session s;
    session = &s;
    int status = 1;
    try {
        if (s.start()) status = RUN_ALL_TESTS();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wine tests: %s\n", e.what());
    }
    s.finish(); // the mapping goes back to /dev/null whatever happened
    return status;
}
