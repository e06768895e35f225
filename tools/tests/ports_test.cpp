// kestrelctl ports against fake sysfs and /dev trees laid out as a kernel does
// (both the serial-base and the older layout), held to the expected table that
// the Python binding is held to as well, and against this machine's own.
#include "ports.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

extern char** environ;

namespace {

// Just enough JSON to read the expected table and the tool's output.
struct Value {
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value>;
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        v;

    const Array& array() const { return *std::get<std::shared_ptr<Array>>(v); }
    const Object& object() const { return *std::get<std::shared_ptr<Object>>(v); }
    const std::string& text() const { return std::get<std::string>(v); }
    const Value& operator[](const std::string& key) const { return object().at(key); }
    bool is_array() const { return std::holds_alternative<std::shared_ptr<Array>>(v); }

    friend bool operator==(const Value& a, const Value& b) { return a.str() == b.str(); }
    std::string str() const {
        if (std::holds_alternative<std::nullptr_t>(v)) return "null";
        if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
        if (auto* d = std::get_if<double>(&v)) {
            std::ostringstream s;
            s << *d;
            return s.str();
        }
        if (auto* t = std::get_if<std::string>(&v)) return "\"" + *t + "\"";
        std::string out;
        if (is_array()) {
            for (const auto& e : array())
                out += (out.empty() ? "" : ",") + e.str();
            return "[" + out + "]";
        }
        for (const auto& [k, e] : object())
            out += (out.empty() ? "" : ",") + ("\"" + k + "\":") + e.str();
        return "{" + out + "}";
    }
};

class Parser {
  public:
    explicit Parser(std::string text) : s_(std::move(text)) {}
    Value document() {
        Value v = value();
        space();
        if (at_ != s_.size()) fail("trailing text");
        return v;
    }

  private:
    [[noreturn]] void fail(const std::string& why) {
        throw std::runtime_error("JSON: " + why + " at " + std::to_string(at_));
    }
    void space() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_])))
            ++at_;
    }
    bool eat(char c) {
        space();
        if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
        return false;
    }
    void expect(char c) {
        if (!eat(c)) fail(std::string("expected ") + c);
    }
    std::string string() {
        expect('"');
        std::string out;
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (c == '\\') {
                if (at_ >= s_.size()) fail("bad escape");
                c = s_[at_++];
                if (c == 'u') {
                    if (at_ + 4 > s_.size()) fail("bad escape");
                    const unsigned long code = std::stoul(s_.substr(at_, 4), nullptr, 16);
                    if (code > 0x7f) fail("escape beyond ASCII");
                    at_ += 4;
                    c = static_cast<char>(code);
                } else if (c == 'n')
                    c = '\n';
                else if (c == 't')
                    c = '\t';
                else if (c != '"' && c != '\\' && c != '/')
                    fail("bad escape");
            } else if (static_cast<unsigned char>(c) < 0x20)
                fail("control character in string");
            out += c;
        }
        expect('"');
        return out;
    }
    Value value() {
        space();
        if (at_ >= s_.size()) fail("unexpected end");
        const char c = s_[at_];
        if (c == '{') {
            ++at_;
            auto obj = std::make_shared<Value::Object>();
            if (!eat('}')) {
                do {
                    space();
                    std::string key = string();
                    expect(':');
                    if (!obj->emplace(key, value()).second) fail("duplicate key " + key);
                } while (eat(','));
                expect('}');
            }
            return {obj};
        }
        if (c == '[') {
            ++at_;
            auto arr = std::make_shared<Value::Array>();
            if (!eat(']')) {
                do
                    arr->push_back(value());
                while (eat(','));
                expect(']');
            }
            return {arr};
        }
        if (c == '"') return {string()};
        for (const auto& [word, v] : {std::pair<const char*, Value>{"null", {nullptr}},
                                      {"true", {true}},
                                      {"false", {false}}})
            if (s_.compare(at_, std::strlen(word), word) == 0) {
                at_ += std::strlen(word);
                return v;
            }
        size_t used = 0;
        const double d = std::stod(s_.substr(at_), &used);
        at_ += used;
        return {d};
    }
    std::string s_;
    size_t at_ = 0;
};

Value parse(const std::string& text) {
    return Parser(text).document();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// A program with the caller's environment less every KESTREL_* variable, plus `env`.
Outcome run(const std::vector<std::string>& argv_s, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("KESTREL_", 0) != 0) envs.emplace_back(*e);
    for (const auto& [k, v] : env)
        envs.push_back(k + "=" + v);
    std::vector<std::string> args = argv_s;
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    for (auto& e : envs)
        envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    char out_name[] = "/tmp/ports_out_XXXXXX", err_name[] = "/tmp/ports_err_XXXXXX";
    const int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    Outcome r;
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    r.out = read_file(out_name);
    r.err = read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    return r;
}

Outcome kestrelctl(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
    // A cross build's kestrelctl runs through the emulator ("qemu-aarch64|-L|DIR").
    std::vector<std::string> argv;
    std::string_view emulator = KESTREL_EMULATOR;
    while (!emulator.empty()) {
        const size_t bar = std::min(emulator.find('|'), emulator.size());
        argv.emplace_back(emulator.substr(0, bar));
        emulator.remove_prefix(std::min(bar + 1, emulator.size()));
    }
    argv.emplace_back(KESTRELCTL);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
}

struct Tree {
    std::string dir;
    Tree(const std::string& machine, const std::string& layout) {
        char name[] = "/tmp/ports_tree_XXXXXX";
        dir = mkdtemp(name);
        const std::string cmd =
            "bash " FAKE_SERIAL_TREE "/make_tree.sh " + dir + " " + machine + " " + layout;
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_tree.sh failed");
    }
    ~Tree() { std::system(("rm -rf " + dir).c_str()); }
    std::string sys() const { return dir + "/sys"; }
    std::string dev() const { return dir + "/dev"; }
    std::map<std::string, std::string> env(const Value& machine) const {
        std::map<std::string, std::string> e{{"KESTREL_SYS_ROOT", sys()},
                                             {"KESTREL_DEV_ROOT", dev()}};
        for (const auto& [k, v] : machine["env"].object())
            e[k] = v.text();
        return e;
    }
};

// @DEV@ in the expected table stands for the tree's dev root.
std::string with_dev(std::string text, const std::string& dev) {
    for (size_t at; (at = text.find("@DEV@")) != std::string::npos;)
        text.replace(at, 5, dev);
    return text;
}

struct Case {
    const char* machine;
    const char* layout;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.machine << " " << c.layout;
}

class FakeTree : public testing::TestWithParam<Case> {};

TEST_P(FakeTree, ListsEachDeviceAsTheTableSays) {
    const Value expected =
        parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"][GetParam().machine];
    const Tree tree(GetParam().machine, GetParam().layout);
    const Outcome r = kestrelctl({"ports", "--json"}, tree.env(expected));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Value got = parse(r.out);
    EXPECT_EQ(got["command"].text(), "ports");
    EXPECT_EQ(got["com_ports"], expected["com_ports"]);

    const auto& want = expected["devices"].array();
    const auto& have = got["devices"].array();
    std::vector<std::string> want_names, have_names;
    for (const auto& d : want)
        want_names.push_back(d["name"].text());
    for (const auto& d : have)
        have_names.push_back(d["name"].text());
    ASSERT_EQ(have_names, want_names);
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want_names[i]);
        const Value w = parse(with_dev(want[i].str(), tree.dev()));
        for (const auto& [key, value] : w.object())
            EXPECT_EQ(have[i][key].str(), value.str()) << key;
        EXPECT_EQ(have[i].object().size(), w.object().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FakeTree,
                         testing::Values(Case{"pc", "serial-base"}, Case{"pc", "direct"},
                                         Case{"board", "serial-base"}, Case{"board", "direct"}),
                         [](const auto& test) {
                             std::string n =
                                 std::string(test.param.machine) + "_" + test.param.layout;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST(PortsText, ShowsTheTimerAndHowToLowerItOnlyAbove1ms) {
    const Value expected = parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"]["pc"];
    const Tree tree("pc", "serial-base");
    const Outcome r = kestrelctl({"ports"}, tree.env(expected));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = tree.dev();
    EXPECT_NE(
        r.out.find(d +
                   "/ttyUSB0  (COM2, COM4)\n"
                   "    driver         ftdi_sio on usb\n"
                   "    by-id          " +
                   d +
                   "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
                   "    usb id         0403:6001\n"
                   "    manufacturer   FTDI\n"
                   "    product        FT232R USB UART\n"
                   "    serial number  A50285BI\n"
                   "    latency timer  16 ms\n"
                   "      Every reply waits for it. Lower it to 1 ms with the udev rule\n"
                   "      60-kestrel-ftdi-latency.rules (kestrel-tools), or until unplugged:\n"
                   "      echo 1 | sudo tee " +
                   tree.sys() + "/class/tty/ttyUSB0/device/latency_timer\n" + d +
                   "/ttyUSB1  (COM5)\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    latency timer  1 ms\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ttyUSB2/device/latency_timer"), std::string::npos) << r.out;
    for (const char* placeholder : {"/ttyS2\n", "/ttyS3\n", "/ttyS10\n", "console"})
        EXPECT_EQ(r.out.find(placeholder), std::string::npos) << placeholder;
}

TEST(PortsText, ShowsABoardUartWithItsAliasAndTheConsoleOnIt) {
    const Value expected = parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"]["board"];
    const Tree tree("board", "serial-base");
    const Outcome r = kestrelctl({"ports"}, tree.env(expected));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = tree.dev();
    EXPECT_NE(
        r.out.find(d +
                   "/ttyAMA0  (COM2)\n"
                   "    driver         uart-pl011 on amba\n"
                   "    alias          " +
                   d + "/serial1\n" + d +
                   "/ttyS0  (COM1)\n"
                   "    driver         bcm2835-aux-uart on platform\n"
                   "    alias          " +
                   d +
                   "/serial0\n"
                   "    console        the kernel's console is on it (console= on its command\n"
                   "                   line), and a login prompt may be too: free it first\n" +
                   d + "/ttyUSB0  (COM3)\n"),
        std::string::npos)
        << r.out;
}

// The Python binding's list_ports, loaded on its own, against this machine and a fake tree.
TEST(Ports, PythonGivesTheSameAnswers) {
    const std::string code =
        "import importlib.util, json\n"
        "spec = importlib.util.spec_from_file_location('ports', '" PYTHON_PORTS "')\n"
        "m = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(m)\n"
        "print(json.dumps({'devices': [p.as_dict() for p in m.list_ports()], 'com_ports': "
        "m.com_ports()}))\n";
    const Value board = parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"]["board"];
    const Tree tree("board", "direct");
    for (const auto& env : {std::map<std::string, std::string>{}, tree.env(board)}) {
        const Outcome c = kestrelctl({"ports", "--json"}, env);
        const Outcome py = run({"/usr/bin/python3", "-c", code}, env);
        ASSERT_EQ(c.status, 0) << c.err;
        ASSERT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(parse(py.out)["devices"], parse(c.out)["devices"]);
        EXPECT_EQ(parse(py.out)["com_ports"], parse(c.out)["com_ports"]);
    }
}

TEST(Ports, SysfsThatCannotBeReadIsALocalFileError) {
    const Outcome r = kestrelctl({"ports", "--json"}, {{"KESTREL_SYS_ROOT", "/nonexistent/sys"}});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("/nonexistent/sys/class/tty"), std::string::npos) << r.err;
    EXPECT_EQ(parse(r.out)["command"].text(), "ports");
}

TEST(Ports, TakesNoArguments) {
    const Outcome r = kestrelctl({"ports", "extra"}, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

// This machine's own /sys and /dev, whatever they hold.
TEST(Ports, RunsOnThisMachine) {
    const Outcome json = kestrelctl({"ports", "--json"}, {});
    ASSERT_EQ(json.status, 0) << json.err;
    const Value got = parse(json.out);
    for (const auto& d : got["devices"].array()) {
        EXPECT_FALSE(d["name"].text().empty());
        EXPECT_EQ(d["device"].text(), "/dev/" + d["name"].text());
    }
    EXPECT_EQ(got["com_ports"].object().size(), 8u);
    const Outcome text = kestrelctl({"ports"}, {});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_FALSE(text.out.empty());
}

TEST(UdevRule, SetsTheTimerOfFtdiPortsTo1ms) {
    std::istringstream in(read_file(UDEV_RULE));
    std::vector<std::string> rules;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') rules.push_back(line);
    EXPECT_EQ(rules, std::vector<std::string>{"ACTION==\"add|bind\", SUBSYSTEM==\"usb-serial\", "
                                              "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\""});
}

} // namespace
