// A bad configuration is refused at start with the file, the line and what
// is wrong, and nothing starts: no socket is made.
#include "daemon_fixture.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// One row of the table below: a whole configuration file and the text kestreld must print straight
// after the file's path. The test compares it as a prefix, so a message may stop early: "1: " for
// the unclosed table pins the line number and leaves the rest of the wording open.
struct BadConfig {
    const char* text;
    const char* message; // after "FILE:"
};

// Lines count from 1, and a wrong value is reported at its own line. A key that is absent has no
// line, so its table's header stands in: [mqtt] without a broker gives 3, where [mqtt] is the
// third line. With no reader table there is no line to name, and that message starts with a space
// instead of a number.
const BadConfig bad_configs[] = {
    {"socket = 5\n[reader.a]\ndevice = \"/dev/null\"\n", "1: socket must be a string"},
    {"[reader.a]\ndevice = \"/x\"\nwatch = \"em4469 3\"\n",
     "3: watch must be \"h4100\" or \"em4469 BLOCK\" (0, 1 or 4..15)"},
    {"[reader.a]\ndevice = \"/x\"\nbaud = \"fast\"\n", "3: baud must be a whole number"},
    {"[reader.a]\ndevice = \"/x\"\ninterval_ms = 5\n", "3: interval_ms must be from 20 to 60000"},
    {"[reader.a]\ndevise = \"/x\"\n", "2: unknown key devise in reader.a"},
    {"[reader.a]\nbaud = 9600\n", "1: reader.a has no device"},
    {"[reader.a]\ndevice = \"kestreld:b\"\n",
     "2: device must be a path or a tcp:// or rfc2217:// URL"},
    {"[reader.a\n", "1: "},
    {"group = 5\n[reader.a]\ndevice = \"/x\"\n", "1: group must be a string"},
    {"group = \"\"\n[reader.a]\ndevice = \"/x\"\n", "1: group must be a group's name"},
    {"[reader.a]\ndevice = \"/x\"\n[mqtt]\nbroker = \"mqtt://192.0.2.1\"\n",
     "4: mqtt:// to 192.0.2.1 sends badge numbers in the clear; set allow_plaintext = true to "
     "allow it"},
    {"[reader.a]\ndevice = \"/x\"\n[mqtt]\nbroker = \"mqtt://localhost:0\"\n",
     "4: the broker's port must be 1 to 65535"},
    {"[reader.a]\ndevice = \"/x\"\n[mqtt]\ntopic = \"a/#\"\n",
     "4: topic must be a topic prefix without # or +"},
    {"[reader.a]\ndevice = \"/x\"\n[mqtt]\ntopic = \"a\"\n", "3: mqtt has no broker"},
    {"[reader.a]\ndevice = \"/x\"\n[mqtt]\nbroker = \"mqtts://broker.example\"\n",
     "3: mqtts:// needs cafile, the broker's certificate authority"},
    {"[reader.a]\ndevice = \"/x\"\n[mqtt]\nbroker = \"mqtts://b\"\ncafile = \"/none\"\n",
     "5: cafile /none: No such file or directory"},
    {"socket = \"/tmp/x\"\n", " no [reader.NAME] table"},
};

// Runs kestreld to its end; its exit status and what it wrote on stderr.
std::pair<int, std::string> run_daemon(const std::vector<std::string>& args, const TempDir& dir) {
    // The shell's redirection truncates this file on each run, so a loop that shares one TempDir
    // reads the text of its latest run only.
    const std::string err = dir.path() + "/stderr";
    // KESTRELD must be set in the environment. The single quotes keep the shell from splitting or
    // expanding a path or argument, which holds as long as none of them contains a single quote
    // itself.
    std::string command = std::string("'") + std::getenv("KESTRELD") + "'";
    for (const std::string& a : args)
        command += " '" + a + "'";
    command += " 2>'" + err + "'";
    // This waits for the command to end, so the helper suits only arguments that make kestreld
    // exit by itself.
    const int status = std::system(command.c_str());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    // -1 stands for a shell that did not exit normally; it differs from both statuses the tests
    // expect, 1 and 2.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

TEST(Config, BadFilesAreRefusedWithFileLineAndReason) {
    TempDir dir;
    const std::string file = dir.path() + "/kestreld.conf";
    const std::string socket = dir.path() + "/kestreld.sock";
    for (const BadConfig& c : bad_configs) {
        SCOPED_TRACE(c.text);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before kestreld starts. Opening it again truncates what the previous row left.
        std::ofstream(file) << c.text;
        // The socket is also given on the command line, so the test has a known path to probe
        // whatever the row's text says about one.
        const auto [status, text] = run_daemon({"--config", file, "--socket", socket}, dir);
        EXPECT_EQ(status, 1);
        // rfind from position 0 can match at the very start or not at all, which makes it a prefix
        // test.
        EXPECT_EQ(text.rfind("kestreld: " + file + ":" + c.message, 0), 0u) << text;
        EXPECT_FALSE(can_connect(socket));
    }
}

// The password file is the sixth line of this configuration, hence the 6 in the message. Here the
// whole of stderr is compared, so a second line of output would fail the test too.
TEST(Config, APasswordFileOthersCanReadIsRefused) {
    TempDir dir;
    const std::string password = dir.path() + "/broker.password";
    std::ofstream(password) << "secret\n";
    const std::string file = dir.path() + "/kestreld.conf";
    std::ofstream(file) << "[reader.a]\ndevice = \"/x\"\n[mqtt]\nbroker = \"mqtt://localhost\"\n"
                        << "username = \"door\"\npassword_file = \"" << password << "\"\n";
    // 0644 lets group and others read, 0640 the group alone and 0604 others alone: one of the two
    // bits is enough for a refusal.
    for (mode_t mode : {0644, 0640, 0604}) {
        // chmod sets the mode exactly, where a mode given at creation would be cut by the umask.
        ASSERT_EQ(chmod(password.c_str(), mode), 0);
        const auto [status, text] = run_daemon({"--config", file}, dir);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(text, "kestreld: " + file + ":6: password_file " + password +
                            " can be read by others (chmod 600 it)\n");
    }
}

// The configuration is good here and the device is what fails, so the message names the reader and
// the system's reason, with no file or line.
TEST(Config, AReaderThatCannotOpenStopsTheStart) {
    TempDir dir;
    const std::string socket = dir.path() + "/kestreld.sock";
    const std::string missing = dir.path() + "/no-such-tty";
    const auto [status, text] =
        run_daemon({"--reader", "a=" + missing, "--socket", socket, "--foreground"}, dir);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(text, "kestreld: reader a: cannot open " + missing + ": No such file or directory\n");
    EXPECT_FALSE(can_connect(socket));
}

// A wrong command line ends with status 2, where a bad configuration or a device that cannot be
// opened ends with 1.
TEST(Config, UsageErrors) {
    TempDir dir;
    // In order: no arguments, a reader without a device, a 0 after the comma, one name used twice,
    // --reader together with --config, and an unknown option.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"--reader", "a"},
                                                 {"--reader", "a=/x,0"},
                                                 {"--reader", "a=/x", "--reader", "a=/y"},
                                                 {"--reader", "a=/x", "--config", "f"},
                                                 {"--bogus"}}) {
        const auto [status, text] = run_daemon(args, dir);
        EXPECT_EQ(status, 2) << text;
        EXPECT_EQ(text.rfind("kestreld: ", 0), 0u) << text;
    }
}

} // namespace
