// kestrelctl ports --probe on a fake sysfs whose /dev nodes lead to a virtual
// reader, a silent pty, a busy pty, a plain file and the console: each gets
// its outcome, only the free ttys see a frame, and that frame is one EEPROM read.
#include "run_child.h"
#include "test_pty.h"
#include "virtual_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kctl_test;
namespace fs = std::filesystem;

// One byte of EEPROM block 0, the probe's only frame.
const std::string probe_frame = "~0031060000014B\r";

// SYS/class/tty/NAME for each tty, on the platform bus, and DEV/NAME a link
// to where the test wants that node to lead.
class ProbeTree {
  public:
    ProbeTree() {
        char name[] = "/tmp/ports_probe_XXXXXX";
        dir_ = mkdtemp(name);
        fs::create_directories(sys() / "bus/platform/drivers/fake-uart");
        fs::create_directories(sys() / "class/tty/console");
        fs::create_directories(dev());
    }
    ~ProbeTree() { fs::remove_all(dir_); }
    fs::path sys() const { return dir_ / "sys"; }
    fs::path dev() const { return dir_ / "dev"; }
    fs::path dir() const { return dir_; }

    void add(const std::string& name, const std::string& node) {
        const fs::path uart = sys() / "devices/platform" / ("uart-" + name);
        fs::create_directories(uart / "tty" / name);
        fs::create_symlink("../../../bus/platform", uart / "subsystem");
        fs::create_symlink("../../../bus/platform/drivers/fake-uart", uart / "driver");
        fs::create_symlink("../..", uart / "tty" / name / "device");
        fs::create_symlink("../../devices/platform/uart-" + name + "/tty/" + name,
                           sys() / "class/tty" / name);
        fs::create_symlink(node, dev() / name);
    }
    void console(const std::string& names) {
        std::ofstream(sys() / "class/tty/console/active") << names << "\n";
    }

  private:
    fs::path dir_;
};

class PortsProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("KESTREL_SYS_ROOT", tree.sys().c_str(), 1);
        setenv("KESTREL_DEV_ROOT", tree.dev().c_str(), 1);
        unsetenv("KESTREL_COM1");
        unsetenv("KESTREL_TRACE");
        ASSERT_EQ(flock(busy.slave, LOCK_EX | LOCK_NB), 0); // as another program holds it
        std::ofstream(tree.dir() / "plain") << "not a tty\n";
        tree.add("ttyFAKE0", reader.path());
        tree.add("ttyFAKE1", silent.path);
        tree.add("ttyFAKE2", busy.path);
        tree.add("ttyFAKE3", (tree.dir() / "plain").string());
        tree.add("ttyFAKE4", marked.path);
        tree.add("ttyFAKE5", "/dev/console");
        tree.console("tty0 ttyFAKE4");
    }
    void TearDown() override {
        unsetenv("KESTREL_SYS_ROOT");
        unsetenv("KESTREL_DEV_ROOT");
    }
    std::string dev(const std::string& name) const { return (tree.dev() / name).string(); }

    ProbeTree tree;
    sim::VirtualReader reader;
    Pty silent, busy, marked;
};

TEST_F(PortsProbe, EachDeviceGetsItsOutcomeAndOnlyFreeTtysAreAsked) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = kestrelctl({"--json", "ports", "--probe"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    const struct {
        const char* name;
        std::string probe;
    } cases[] = {
        {"ttyFAKE0", R"({"outcome":"reader","operation":"read_eep_buffer","result":0})"},
        {"ttyFAKE1", R"({"outcome":"none","operation":"read_eep_buffer","result":1,)"
                     R"("errno":"ETIMEDOUT","reason":"no reply within 1000 ms"})"},
        {"ttyFAKE2", R"({"outcome":"busy","errno":"EWOULDBLOCK",)"
                     R"("reason":"another program has it open"})"},
        {"ttyFAKE3", R"({"outcome":"unopenable","errno":"ENOTTY",)"
                     R"("reason":"Inappropriate ioctl for device"})"},
        {"ttyFAKE4", R"({"outcome":"skipped","reason":"the kernel's console is on it"})"},
        {"ttyFAKE5", R"({"outcome":"skipped","reason":"the kernel's console is on it"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string device = "\"device\":\"" + dev(c.name) + "\"";
        const size_t at = r.out.find(device);
        ASSERT_NE(at, std::string::npos) << r.out;
        const size_t end = r.out.find("}}", at); // the probe closes the device's object
        ASSERT_NE(end, std::string::npos) << r.out;
        const std::string object = r.out.substr(at, end + 1 - at);
        EXPECT_NE(object.find(",\"probe\":" + c.probe), std::string::npos) << object;
    }
    // A fresh handle's first frame is the library's own getting in step (seven
    // bytes of the same block); the silent tty never answers it, so the one
    // byte is never asked for there.
    const std::string in_step_frame = "~00310600000751\r";
    EXPECT_EQ(reader.frames(), (std::vector<std::string>{in_step_frame, probe_frame}));
    EXPECT_EQ(silent.sent(), in_step_frame);
    EXPECT_EQ(busy.sent(), "");
    EXPECT_EQ(marked.sent(), "");
    // One silent tty costs one transaction's wait; generous for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(6));
    // $KESTREL_COM1 was lent to each device in turn, and given back.
    EXPECT_NE(r.out.find("\"com_ports\":{\"COM1\":\"/dev/ttyS0\""), std::string::npos) << r.out;
}

TEST_F(PortsProbe, TheTextSaysWhatEachProbeFound) {
    const Outcome r = kestrelctl({"ports", "--probe"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string line : {
             "    probe          a reader answered\n",
             "    probe          no reader answered (no reply within 1000 ms)\n",
             "    probe          busy, not probed: another program has it open\n",
             "    probe          unopenable, not probed: Inappropriate ioctl for device\n",
             "    probe          not probed: the kernel's console is on it\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
}

TEST_F(PortsProbe, WithoutProbeNothingIsOpenedAndOnlyPortsTakesIt) {
    const Outcome plain = kestrelctl({"--json", "ports"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.find("\"probe\""), std::string::npos) << plain.out;
    EXPECT_EQ(reader.frames(), std::vector<std::string>{});
    EXPECT_EQ(silent.sent(), "");
    const Outcome misplaced = kestrelctl({"status", "--probe"});
    EXPECT_EQ(misplaced.status, 2);
    EXPECT_EQ(misplaced.err, "kestrelctl: status: --probe does not apply to this command\n");
}

} // namespace
