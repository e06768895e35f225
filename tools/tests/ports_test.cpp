// kestrelctl ports against fake sysfs and /dev trees laid out as a kernel does
// (both the serial-base and the older layout), held to the expected table that
// the Python binding is held to as well, and against this machine's own.
#include "ports.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

// POSIX leaves this declaration to the program; run() walks it to build a child's environment.
extern char** environ;

namespace {

// Just enough JSON to read the expected table and the tool's output.
struct Value {
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value>;
    // Arrays and objects sit behind shared_ptr because the type contains itself. Copying a Value
    // therefore shares its contents, which stay alive after the Value they were taken from is
    // gone.
    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>,
                 std::shared_ptr<Object>>
        v;

    // The accessors throw when the value is of another kind, so output of the wrong shape fails
    // the test instead of being read as something else.
    const Array& array() const { return *std::get<std::shared_ptr<Array>>(v); }
    const Object& object() const { return *std::get<std::shared_ptr<Object>>(v); }
    const std::string& text() const { return std::get<std::string>(v); }
    // A missing key throws too, through at(). Chained lookups return references into the tree, so
    // the root must outlive them unless the result is copied.
    const Value& operator[](const std::string& key) const { return object().at(key); }
    bool is_array() const { return std::holds_alternative<std::shared_ptr<Array>>(v); }

    // Compares the written form. Objects are sorted maps, so {"b":1,"a":2} equals {"a":2,"b":1},
    // while the order of array elements counts.
    friend bool operator==(const Value& a, const Value& b) { return a.str() == b.str(); }
    // Strings are written without escapes. The result can be parsed again only while no string
    // holds a quote, a backslash or a control character, which the expected table has to respect
    // because its devices take that round trip.
    std::string str() const {
        if (std::holds_alternative<std::nullptr_t>(v)) return "null";
        if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
        if (auto* d = std::get_if<double>(&v)) {
            std::ostringstream s;
            // The default stream format drops an empty fraction: 16.0 gives "16".
            s << *d;
            return s.str();
        }
        if (auto* t = std::get_if<std::string>(&v)) return "\"" + *t + "\"";
        std::string out;
        if (is_array()) {
            // An element's text is never empty, so an empty `out` marks the first one, which gets
            // no comma.
            for (const auto& e : array())
                out += (out.empty() ? "" : ",") + e.str();
            return "[" + out + "]";
        }
        for (const auto& [k, e] : object())
            out += (out.empty() ? "" : ",") + ("\"" + k + "\":") + e.str();
        return "{" + out + "}";
    }
};

// Recursive descent over one string, where at_ is the next unread character. Bad input throws from
// wherever it is met, and the exception fails the test that asked. An object serves for one
// document() call, since at_ is not reset.
class Parser {
  public:
    explicit Parser(std::string text) : s_(std::move(text)) {}
    Value document() {
        Value v = value();
        space();
        // The tool must print one JSON value and nothing after it but white space.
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
    // Skips white space even when the character then does not match, so a failed eat() may still
    // move at_, but only past blanks.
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
        // Also stops at the end of the text; the closing expect() then reports the unterminated
        // string.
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
            // Bytes from 0x80 up pass unchanged, so raw UTF-8 in the output is kept as it is.
            out += c;
        }
        expect('"');
        return out;
    }
    // The first character picks the kind of value. What is neither a bracket, a quote nor one of
    // the three words must be a number.
    Value value() {
        space();
        if (at_ >= s_.size()) fail("unexpected end");
        const char c = s_[at_];
        if (c == '{') {
            ++at_;
            auto obj = std::make_shared<Value::Object>();
            // The empty object is settled before the loop, so a comma always has to be followed by
            // another key and {"a":1,} fails.
            if (!eat('}')) {
                do {
                    space();
                    std::string key = string();
                    expect(':');
                    // emplace() refuses a key it already holds. That catches a tool that prints a
                    // field twice, which a plain assignment would hide.
                    if (!obj->emplace(key, value()).second) fail("duplicate key " + key);
                } while (eat(','));
                expect('}');
            }
            return {obj};
        }
        if (c == '[') {
            ++at_;
            auto arr = std::make_shared<Value::Array>();
            // As for objects, [] is settled first; after a comma, value() must find an element.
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
        // stod throws when no number starts here; otherwise `used` tells how many characters it
        // took, and at_ moves past them.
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

// A file that cannot be opened gives an empty string, which parse() then rejects with "unexpected
// end".
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    // Stays -1 when the program could not be started or was ended by a signal; otherwise it is the
    // exit code.
    int status = -1;
    std::string out, err;
};

// A program with the caller's environment less every KESTREL_* variable, plus `env`.
Outcome run(const std::vector<std::string>& argv_s, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envs;
    // rfind from position 0 matches only at the start, so a variable that merely contains KESTREL_
    // in its value is kept. Settings of the person running the tests must not change what the tool
    // prints.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("KESTREL_", 0) != 0) envs.emplace_back(*e);
    for (const auto& [k, v] : env)
        envs.push_back(k + "=" + v);
    // args and envs own the strings that argv and envp point into. Both are complete before the
    // first pointer is taken, since growing a vector may move its strings.
    std::vector<std::string> args = argv_s;
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    for (auto& e : envs)
        envp.push_back(e.data());
    // Both lists end with a null pointer, as exec requires.
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    // mkstemp writes the chosen name over the X's, hence arrays and not literals. Files rather
    // than pipes let the child write any amount while the parent only waits; a full pipe would
    // block both.
    char out_name[] = "/tmp/ports_out_XXXXXX", err_name[] = "/tmp/ports_err_XXXXXX";
    const int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    Outcome r;
    pid_t pid = 0;
    // The p variant searches PATH for a name without a slash, as an emulator's may be.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_fd);
    close(err_fd);
    // Read by name from the start, after the child has ended and its output is complete.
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
        // Cuts at each bar, or at the end when none is left. "qemu-aarch64|-L|DIR" first has its
        // bar at 12, so 12 characters are taken and 13 dropped; at "DIR" the min() keeps
        // remove_prefix within the 3 that remain. A native build has an empty string and skips the
        // loop.
        const size_t bar = std::min(emulator.find('|'), emulator.size());
        argv.emplace_back(emulator.substr(0, bar));
        emulator.remove_prefix(std::min(bar + 1, emulator.size()));
    }
    argv.emplace_back(KESTRELCTL);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, env);
}

// A temporary directory with sys and dev folders, filled by make_tree.sh for one machine and
// layout. A test owns its tree and may damage it, as the PortsHostile tests do; the destructor
// deletes it.
struct Tree {
    std::string dir;
    Tree(const std::string& machine, const std::string& layout) {
        char name[] = "/tmp/ports_tree_XXXXXX";
        dir = mkdtemp(name);
        const std::string cmd =
            "bash " FAKE_SERIAL_TREE "/make_tree.sh " + dir + " " + machine + " " + layout;
        // A tree that is only half made would give misleading differences, so a failing script
        // ends the test here.
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_tree.sh failed");
    }
    ~Tree() { std::system(("rm -rf " + dir).c_str()); }
    std::string sys() const { return dir + "/sys"; }
    std::string dev() const { return dir + "/dev"; }
    std::map<std::string, std::string> env(const Value& machine) const {
        std::map<std::string, std::string> e{{"KESTREL_SYS_ROOT", sys()},
                                             {"KESTREL_DEV_ROOT", dev()}};
        // The table's own variables come after the two roots and would replace them under the same
        // name. For "pc" they include the KESTREL_COMn settings that lead COM2 to COM5 away from
        // their defaults.
        for (const auto& [k, v] : machine["env"].object())
            e[k] = v.text();
        return e;
    }
};

// @DEV@ in the expected table stands for the tree's dev root.
std::string with_dev(std::string text, const std::string& dev) {
    // Searches from the start after each replacement, so `dev` must not itself contain the marker;
    // a mkdtemp path does not. 5 is the marker's length.
    for (size_t at; (at = text.find("@DEV@")) != std::string::npos;)
        text.replace(at, 5, dev);
    return text;
}

struct Case {
    const char* machine;
    const char* layout;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.machine << " " << c.layout;
}

class FakeTree : public testing::TestWithParam<Case> {};

TEST_P(FakeTree, ListsEachDeviceAsTheTableSays) {
    // The lookup yields a reference into a temporary. Copying it into a Value keeps the shared
    // contents when the rest of the table goes away at the end of the statement.
    const Value expected =
        parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"][GetParam().machine];
    const Tree tree(GetParam().machine, GetParam().layout);
    const Outcome r = kestrelctl({"ports", "--json"}, tree.env(expected));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Value got = parse(r.out);
    EXPECT_EQ(got["command"].text(), "ports");
    // Compared as they stand, without with_dev(): the COM table names paths under /dev even when
    // the dev root is moved.
    EXPECT_EQ(got["com_ports"], expected["com_ports"]);

    const auto& want = expected["devices"].array();
    const auto& have = got["devices"].array();
    std::vector<std::string> want_names, have_names;
    for (const auto& d : want)
        want_names.push_back(d["name"].text());
    for (const auto& d : have)
        have_names.push_back(d["name"].text());
    // Has to be fatal: the loop below uses one index for both arrays, so they must have the same
    // length and the same order.
    ASSERT_EQ(have_names, want_names);
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want_names[i]);
        // Writing the device out, replacing the marker and parsing it again reaches strings at any
        // depth, such as those inside alias lists.
        const Value w = parse(with_dev(want[i].str(), tree.dev()));
        // This direction finds wrong or absent fields; the size check after it finds fields the
        // table does not know.
        for (const auto& [key, value] : w.object())
            EXPECT_EQ(have[i][key].str(), value.str()) << key;
        EXPECT_EQ(have[i].object().size(), w.object().size());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FakeTree,
                         testing::Values(Case{"pc", "serial-base"}, Case{"pc", "direct"},
                                         Case{"board", "serial-base"}, Case{"board", "direct"}),
                         [](const auto& test) {
                             // Test names may hold only letters, digits and underscores, so "pc"
                             // with "serial-base" becomes "pc_serial_base".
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
    // Matched as one piece, up to the heading of ttyUSB1, so the order of the fields and the
    // absence of any other line between them are checked as well. ttyUSB0 carries two numbers
    // because COM2 reaches it through its by-id link and COM4 by its own name.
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
    // The advice spells out the path of the port it is for, so a missing path shows that this port
    // got none.
    EXPECT_EQ(r.out.find("ttyUSB2/device/latency_timer"), std::string::npos) << r.out;
    // No COM number leads to these three ttyS ports here, so a listed one would end its line right
    // after the name; the newline also keeps a longer name from matching. No port of this machine
    // may be shown as holding the console.
    for (const char* placeholder : {"/ttyS2\n", "/ttyS3\n", "/ttyS10\n", "console"})
        EXPECT_EQ(r.out.find(placeholder), std::string::npos) << placeholder;
}

TEST(PortsText, ShowsABoardUartWithItsAliasAndTheConsoleOnIt) {
    const Value expected = parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"]["board"];
    const Tree tree("board", "serial-base");
    const Outcome r = kestrelctl({"ports"}, tree.env(expected));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = tree.dev();
    // One piece again: ttyAMA0 is followed directly by ttyS0, which shows that the console note
    // stands on ttyS0 alone of the two.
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
    // Loads the module from its file, so the binding need not be installed. The path is pasted
    // into a Python literal and must not contain a single quote. The result has the two top-level
    // keys compared below.
    const std::string code =
        "import importlib.util, json\n"
        "spec = importlib.util.spec_from_file_location('ports', '" PYTHON_PORTS "')\n"
        "m = importlib.util.module_from_spec(spec)\n"
        "spec.loader.exec_module(m)\n"
        "print(json.dumps({'devices': [p.as_dict() for p in m.list_ports()], 'com_ports': "
        "m.com_ports()}))\n";
    const Value board = parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"]["board"];
    const Tree tree("board", "direct");
    // The empty environment makes both programs look at this machine, the second one at the fake
    // board.
    for (const auto& env : {std::map<std::string, std::string>{}, tree.env(board)}) {
        const Outcome c = kestrelctl({"ports", "--json"}, env);
        // Goes through run() and not kestrelctl(), because Python belongs to the host and must not
        // be put behind the emulator.
        const Outcome py = run({"/usr/bin/python3", "-c", code}, env);
        ASSERT_EQ(c.status, 0) << c.err;
        ASSERT_EQ(py.status, 0) << py.err;
        // Written-form equality makes the order in which either program prints its keys
        // irrelevant.
        EXPECT_EQ(parse(py.out)["devices"], parse(c.out)["devices"]);
        EXPECT_EQ(parse(py.out)["com_ports"], parse(c.out)["com_ports"]);
    }
}

TEST(Ports, SysfsThatCannotBeReadIsALocalFileError) {
    // Without class/tty there is nothing to list, so the command fails with status 5. Standard
    // output still has to carry a JSON object that names the path, for callers that read only
    // that.
    const Outcome r = kestrelctl({"ports", "--json"}, {{"KESTREL_SYS_ROOT", "/nonexistent/sys"}});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.err.find("/nonexistent/sys/class/tty"), std::string::npos) << r.err;
    EXPECT_EQ(parse(r.out)["command"].text(), "ports");
    // The keys come out of str() sorted, "error" before "path", whatever order the tool used.
    EXPECT_EQ(
        parse(r.out)["unreadable"].str(),
        "[{\"error\":\"No such file or directory\",\"path\":\"/nonexistent/sys/class/tty\"}]");
}

TEST(Ports, TakesNoArguments) {
    // A usage error has its own status, 2, and must leave standard output empty so that a caller
    // finds no half result there.
    const Outcome r = kestrelctl({"ports", "extra"}, {});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

// This machine's own /sys and /dev, whatever they hold.
TEST(Ports, RunsOnThisMachine) {
    const Outcome json = kestrelctl({"ports", "--json"}, {});
    ASSERT_EQ(json.status, 0) << json.err;
    const Value got = parse(json.out);
    // Only what holds on any machine is checked; the loop may well run zero times.
    for (const auto& d : got["devices"].array()) {
        EXPECT_FALSE(d["name"].text().empty());
        EXPECT_EQ(d["device"].text(), "/dev/" + d["name"].text());
    }
    // COM1 to COM8 are present even where no port exists behind them.
    EXPECT_EQ(got["com_ports"].object().size(), 8u);
    const Outcome text = kestrelctl({"ports"}, {});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_FALSE(text.out.empty());
}

// ---- a tree that is not what the kernel makes -----------------------------------

const char* const ft232r = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";

void write_bytes(const std::string& path, const std::string& bytes) {
    // Removing the old entry first means the bytes land in a new regular file, not in whatever a
    // link at this path points to.
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The text line of one field of the listing ("    product        VALUE\n").
std::string text_field(const std::string& out, const std::string& label) {
    // Takes the first match, so it serves only for the first listed device that has the field.
    // Without a match the result is empty.
    const auto at = out.find("    " + label);
    if (at == std::string::npos) return "";
    // Values start at column 19: four blanks, then a label padded to 15. "product" has 7 letters
    // and so 8 blanks after it.
    return out.substr(at + 19, out.find('\n', at) - at - 19);
}

TEST(PortsHostile, AttributesAreReadAsTheKernelMakesThemOrNotAtAll) {
    const Value expected = parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"]["pc"];
    const Tree tree("pc", "serial-base");
    const std::string usb = tree.dir + ft232r;
    // mkfifo and symlink do not replace an existing entry, so the tree's own file has to go first.
    unlink((usb + "/product").c_str());
    ASSERT_EQ(mkfifo((usb + "/product").c_str(), 0600), 0); // no writer ever comes
    unlink((usb + "/manufacturer").c_str());
    ASSERT_EQ(symlink("/dev/zero", (usb + "/manufacturer").c_str()), 0); // never ends
    write_bytes(usb + "/serial", std::string(3 << 20, 'S'));             // far past a page
    // Coming back at all is part of the result: an ordinary blocking open of the FIFO, or reading
    // the endless file to its end, would hang here.
    const Outcome r = kestrelctl({"ports", "--json"}, tree.env(expected));
    ASSERT_EQ(r.status, 0) << r.err;
    const Value got = parse(r.out);
    const auto& devices = got["devices"].array();
    const auto at = std::find_if(devices.begin(), devices.end(),
                                 [](const Value& d) { return d["name"].text() == "ttyUSB0"; });
    // Fatal, because the iterator is dereferenced next.
    ASSERT_NE(at, devices.end());
    const Value& ftdi = *at;
    // What is not a regular file yields null, the port itself staying in the list.
    EXPECT_EQ(ftdi["usb"]["product"].str(), "null");
    EXPECT_EQ(ftdi["usb"]["manufacturer"].str(), "null");
    // A regular file is read but cut off: of 3145728 letters the first 4096 remain.
    EXPECT_EQ(ftdi["usb"]["serial"].text(), std::string(4096, 'S'));
}

TEST(PortsHostile, BytesThatAreNotUtf8OrControlsGiveValidJsonAndOneCleanTextLine) {
    const Value expected = parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"]["pc"];
    const Tree tree("pc", "serial-base");
    const std::string usb = tree.dir + ft232r;
    // 0xFF is never valid UTF-8, and 0xC3 is not here because ESC follows it; the later C3 A9 is a
    // proper "é". The newline in the middle tries to pass the rest off as a further port, and the
    // last newline is the one sysfs puts after a value.
    write_bytes(usb + "/product", "FT\xff\xc3\x1b[2J\nttyS9  (COM1)\x7f\xc3\xa9\"\\\t\n");
    // The length is given because the NUL would otherwise end the string after "A". ED A0 80
    // encodes a surrogate, which UTF-8 forbids, so it counts as three bad bytes.
    write_bytes(usb + "/serial", std::string("A\0B\x01\x0c\b\r", 7) + "\xed\xa0\x80\n");
    const Outcome json = kestrelctl({"ports", "--json"}, tree.env(expected));
    ASSERT_EQ(json.status, 0) << json.err;
    // As Python's json.dumps(ensure_ascii=False) writes the text with U+FFFD for each bad byte.
    const std::string fffd = "\xef\xbf\xbd";
    EXPECT_NE(json.out.find("\"product\":\"FT" + fffd + fffd +
                            "\\u001b[2J\\nttyS9  (COM1)\\u007f\xc3\xa9\\\"\\\\\\t\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"serial\":\"A\\u0000B\\u0001\\f\\b\\r" + fffd + fffd + fffd + "\""),
              std::string::npos)
        << json.out;
    const Outcome text = kestrelctl({"ports"}, tree.env(expected));
    ASSERT_EQ(text.status, 0) << text.err;
    // The text listing is stricter than JSON: every byte outside printable ASCII is spelled out,
    // so "é" becomes \xC3\xA9. Newline has a short form, but tab is \x09.
    EXPECT_EQ(text_field(text.out, "product"),
              "FT\\xFF\\xC3\\x1B[2J\\nttyS9  (COM1)\\x7F\\xC3\\xA9\\\"\\\\\\x09");
    // A terminal would obey a raw ESC; the sequence in the product name is the one that clears the
    // screen.
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.out.find("\nttyS9"), std::string::npos);
}

TEST(PortsHostile, WhatCannotBeReadIsListedAndTheRestStillIs) {
    const Value expected = parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"]["pc"];
    const Tree tree("pc", "serial-base");
    // Unreadable for root as well: a loop where a tty's folder should be, a
    // file where the by-id folder should be.
    const std::string loop = tree.sys() + "/class/tty/ttyLOOP";
    // The link names itself, so following it fails with ELOOP.
    ASSERT_EQ(symlink("ttyLOOP", loop.c_str()), 0);
    const std::string by_id = tree.dev() + "/serial/by-id";
    ASSERT_EQ(std::system(("rm -rf '" + by_id + "'").c_str()), 0);
    write_bytes(by_id, "");
    const Outcome json = kestrelctl({"ports", "--json"}, tree.env(expected));
    ASSERT_EQ(json.status, 0) << json.err;
    // With --json the problems belong in the "unreadable" list and stderr stays empty; the text
    // form below reports the same two on stderr.
    EXPECT_EQ(json.err, "");
    const Value got = parse(json.out);
    // Nothing is lost and the loop does not count as a device. The status also stays 0, unlike
    // when class/tty itself cannot be read.
    EXPECT_EQ(got["devices"].array().size(), expected["devices"].array().size());
    EXPECT_EQ(got["unreadable"].str(),
              "[{\"error\":\"Not a directory\",\"path\":\"" + by_id +
                  "\"},{\"error\":\"Too many levels of symbolic links\",\"path\":\"" + loop +
                  "\"}]");
    const Outcome text = kestrelctl({"ports"}, tree.env(expected));
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "kestrelctl: ports: could not read " + by_id +
                            ": Not a directory\nkestrelctl: ports: could not read " + loop +
                            ": Too many levels of symbolic links\n");

    // An undamaged tree gives an empty list, not a missing key, which also shows that both entries
    // above came from the damage.
    const Tree clean("pc", "serial-base");
    EXPECT_EQ(parse(kestrelctl({"ports", "--json"}, clean.env(expected)).out)["unreadable"].str(),
              "[]");
}

// Each tty a UART on the platform bus with its node and a serialN alias in /dev.
void add_uarts(const Tree& tree, unsigned count) {
    namespace fs = std::filesystem;
    const fs::path sys = tree.sys(), dev = tree.dev();
    fs::create_directories(sys / "bus/platform/drivers/fake-uart");
    for (unsigned i = 0; i < count; ++i) {
        const std::string name = "ttyFAKE" + std::to_string(i);
        const fs::path uart = sys / "devices/platform" / ("uart" + std::to_string(i));
        fs::create_directories(uart / "tty" / name);
        // Relative targets count from the folder that holds the link. From devices/platform/uart0
        // three steps up lead to the sys root, and the driver link works the same way.
        fs::create_symlink("../../../bus/platform", uart / "subsystem");
        fs::create_symlink("../../../bus/platform/drivers/fake-uart", uart / "driver");
        // From uart0/tty/ttyFAKE0 two steps up lead back to uart0, the device that owns the tty.
        fs::create_symlink("../..", uart / "tty" / name / "device");
        fs::create_symlink("../../devices/platform/uart" + std::to_string(i) + "/tty/" + name,
                           sys / "class/tty" / name);
        // A regular file of one byte takes the node's place, since making a real device node needs
        // root.
        std::ofstream(dev / name).put('\0');
        // Aliases start at 100, so ttyFAKE7 gets serial107, away from low numbers such as the
        // board's serial0 and serial1.
        fs::create_symlink(name, dev / ("serial" + std::to_string(100 + i)));
    }
}

TEST(PortsHostile, TwoThousandTtysAreAllListedWithTheirAliases) {
    const Value expected = parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"]["pc"];
    const Tree tree("pc", "serial-base");
    add_uarts(tree, 2000);
    const Outcome r = kestrelctl({"ports", "--json"}, tree.env(expected));
    ASSERT_EQ(r.status, 0) << r.err;
    const Value got = parse(r.out);
    std::vector<std::string> fake;
    for (const auto& d : got["devices"].array())
        if (d["name"].text().starts_with("ttyFAKE")) {
            // "ttyFAKE" has 7 letters; what follows is the number.
            const std::string n = d["name"].text().substr(7);
            // The whole list is compared, so a port that picked up another one's alias would fail
            // as well.
            EXPECT_EQ(d["aliases"].str(),
                      "[\"" + tree.dev() + "/serial" + std::to_string(100 + std::stoi(n)) + "\"]");
            fake.push_back(n);
        }
    // Fatal, since the loop below indexes up to 1999.
    ASSERT_EQ(fake.size(), 2000u);
    // Plain text order would put 10 before 2; the listing has to sort by value.
    for (unsigned i = 0; i < 2000; ++i)
        EXPECT_EQ(fake[i], std::to_string(i)); // in order of their numbers
}

TEST(PortsText, SaysWhereEachComNumberLeads) {
    const Value expected = parse(read_file(FAKE_SERIAL_TREE "/expected.json"))["machines"]["pc"];
    const Tree tree("pc", "serial-base");
    const Outcome r = kestrelctl({"ports"}, tree.env(expected));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto at = r.out.find("COM ports\n");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Everything from the heading to the end is compared, so the table must come last and be
    // complete. A variable in brackets marks a number set by the environment; the others fall back
    // to ttyS of one less, as COM6 to ttyS5.
    EXPECT_EQ(r.out.substr(at),
              "COM ports\n"
              "    COM1           /dev/ttyS0\n"
              "    COM2           /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
              "  ($KESTREL_COM2)\n"
              "    COM3           /dev/ttyACM0  ($KESTREL_COM3)\n"
              "    COM4           /dev/ttyUSB0  ($KESTREL_COM4)\n"
              "    COM5           /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"
              "  ($KESTREL_COM5)\n"
              "    COM6           /dev/ttyS5\n"
              "    COM7           /dev/ttyS6\n"
              "    COM8           /dev/ttyS7\n");
}

TEST(UdevRule, SetsTheTimerOfFtdiPortsTo1ms) {
    std::istringstream in(read_file(UDEV_RULE));
    std::vector<std::string> rules;
    // Blank lines and comments are dropped. Comparing the whole vector then demands exactly this
    // one rule, so an added second rule fails too.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') rules.push_back(line);
    EXPECT_EQ(rules, std::vector<std::string>{"ACTION==\"add|bind\", SUBSYSTEM==\"usb-serial\", "
                                              "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\""});
}

} // namespace
