// kestrelctl's own files: -o FILE is replaced only by a whole, good dump, and
// a stdout that cannot be written is exit 5 with a message, never a silent 0.
#include "fault_script.h"
#include "run_child.h"
#include "virtual_reader.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kctl_test;
using namespace std::chrono_literals;

class KestrelctlFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
        setenv("KESTREL_COM1", reader.path().c_str(), 1);
        char name[] = "/tmp/kestrelctl-files-XXXXXX";
        dir = mkdtemp(name);
    }
    void TearDown() override {
        unsetenv("KESTREL_COM1");
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::vector<std::string> files() const {
        // std::filesystem, not readdir: under qemu-arm a 32-bit readdir fails
        // (EOVERFLOW) on the 64-bit directory offsets of the host's file system.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }

    sim::VirtualReader reader;
    std::string dir;
};

TEST_F(KestrelctlFiles, OutputFileIsReplacedOnlyByAGoodDump) {
    const std::string file = dir + "/dump.bin";
    std::ofstream(file) << "the last good dump";
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const struct {
        std::vector<std::string> args;
        std::string faults;
        int status;
    } failures[] = {
        {{"--device", dir + "/no-such-tty", "h4150", "dump", "-o", file}, "", 3},
        {{"h4150", "dump", "-o", file}, "on=1 status=05", 1}, // word 3, the first
        {{"h4150", "dump", "-o", file}, "on=3 status=05", 1}, // word 5, after two good ones
        {{"eeprom", "dump", "--output", file}, "on=4 status=05", 1},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(joined(c.args) + " " + c.faults);
        reader.set_faults(sim::parse_faults(c.faults));
        const Outcome r = kestrelctl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(slurp(file), "the last good dump");
        EXPECT_EQ(files(), std::vector<std::string>{"dump.bin"}); // nothing left beside it
    }
    reader.set_faults({});
    std::string eeprom;
    for (int b = 0; b < 256; ++b)
        eeprom += static_cast<char>(b);
    const Outcome good = kestrelctl({"eeprom", "dump", "-o", file});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(slurp(file), eeprom);
    EXPECT_EQ(files(), std::vector<std::string>{"dump.bin"});
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u); // the file's own mode stays

    // A path that cannot be written costs no transaction, and is shown escaped.
    const Outcome nowhere = kestrelctl({"eeprom", "dump", "-o", dir + "/no/\x1b[2J"});
    EXPECT_EQ(nowhere.status, 5);
    EXPECT_EQ(nowhere.err, "kestrelctl: eeprom dump: cannot write " + dir +
                               "/no/\\x1B[2J: No such file or directory\n");

    const Outcome fresh = kestrelctl({"eeprom", "dump", "-o", dir + "/new.bin"});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat((dir + "/new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

// Runs with a stdout that takes no byte (a file that may not grow) and stderr
// on a pipe, which the limit does not touch.
Outcome with_stdout_full(const std::vector<std::string>& args) {
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return {};
    Spawn run{args};
    run.stdout_full = true;
    run.err_fd = err[1];
    Outcome r = kestrelctl(run);
    close(err[1]);
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        r.err.append(buf, static_cast<size_t>(n));
    close(err[0]);
    return r;
}

TEST_F(KestrelctlFiles, AStdoutThatCannotBeWrittenIsExitFive) {
    const std::vector<std::string> cases[] = {
        {"h4150", "read", "5"},       {"--json", "h4150", "read", "5"},
        {"eeprom", "dump"},           {"eeprom", "dump", "-o", "-"},
        {"--json", "eeprom", "dump"}, {"h4100", "watch"},
        {"--json", "h4100", "watch"}, {"--help"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(joined(args));
        const Outcome r = with_stdout_full(args);
        EXPECT_EQ(r.status, 5);
        const std::string name = args[0] == "--json"   ? args[1] + " " + args[2]
                                 : args[0] == "--help" ? ""
                                                       : args[0] + " " + args[1];
        EXPECT_NE(r.err.find("cannot write stdout: File too large\n"), std::string::npos) << r.err;
    }
}

TEST_F(KestrelctlFiles, AWatchEndsWhenTheReaderOfItsPipeLeaves) {
    // One poll a minute: only stdout's hang-up can end it in time.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Spawn run{{"h4100", "watch", "--interval", "60000"}};
    run.out_fd = out[1];
    Running watch(run);
    close(out[1]);
    std::string first;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        first += c;
    EXPECT_NE(first.find(" arrived 12345678"), std::string::npos) << first;
    const auto closed = std::chrono::steady_clock::now();
    close(out[0]); // as head -1 does after its line
    const Outcome r = watch.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 30s);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

} // namespace
