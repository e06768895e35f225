// A port that will not open: exit status 3 and the system's reason, per cause.
#include "run_child.h"
#include "test_pty.h"

#include <cerrno>
#include <grp.h>

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kctl_test;

std::string line(const std::string& device, const std::string& reason) {
    return "kestrelctl: status: cannot open COM1 (" + device + ") at 9600 baud: " + reason + "\n";
}

// Whether a user other than the owner can read and run the program at path:
// every folder above it searchable by others, the file readable and runnable.
// Under an emulator the program is read, not executed, so an exit status
// cannot tell.
bool others_can_run(const std::string& path) {
    struct stat st {};
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (stat(path.substr(0, slash).c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    }
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) && (st.st_mode & S_IXOTH);
}

TEST(OpenFailure, NamesThePortAndTheSystemsReason) {
    char file[] = "/tmp/kestrelctl-plain-XXXXXX";
    close(mkstemp(file));
    Pty held;
    ASSERT_EQ(flock(held.slave, LOCK_EX | LOCK_NB), 0); // as another program would hold it
    const struct {
        std::string device;
        std::string shown; // as the message writes it
        std::string reason;
    } cases[] = {
        {"/nonexistent/tty", "/nonexistent/tty", "No such file or directory"},
        {file, file,
         "Inappropriate ioctl for device (" + std::string(file) + " is not a serial line)"},
        {held.path, held.path,
         "Resource temporarily unavailable (another program has the port open)"},
        {"/nonexistent/\x1b[2J\ntty", "/nonexistent/\\x1B[2J\\ntty", "No such file or directory"},
        {"/nonexistent/" + std::string(5000, 'a'), "/nonexistent/" + std::string(5000, 'a'),
         "File name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const Outcome r = kestrelctl({"--device", c.device, "status"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, line(c.shown, c.reason));
    }
    unlink(file);
}

TEST(OpenFailure, JsonCarriesTheDeviceAndErrno) {
    Pty held;
    ASSERT_EQ(flock(held.slave, LOCK_EX | LOCK_NB), 0);
    // A busy port's errno has the one name the docs give it, EWOULDBLOCK, not EAGAIN.
    const struct {
        std::string device, errno_name, reason;
    } cases[] = {
        {"/nonexistent/tty", "ENOENT", "No such file or directory"},
        {held.path, "EWOULDBLOCK",
         "Resource temporarily unavailable (another program has the port open)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        const Outcome r = kestrelctl({"--json", "--device", c.device, "--baud", "19200", "status"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "{\"command\":\"status\",\"port\":1,\"operation\":\"PortOpen\","
                         "\"result\":-13,\"device\":\"" +
                             c.device + "\",\"baud\":19200,\"errno\":\"" + c.errno_name +
                             "\",\"message\":\"cannot open COM1 (" + c.device +
                             ") at 19200 baud: " + c.reason + "\"}\n");
    }
}

TEST(OpenFailure, PermissionDeniedNamesTheDevicesGroupAndWhatToDo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
    if (!others_can_run(KESTRELCTL)) GTEST_SKIP() << "the build tree is not reachable by uid 65534";
    const group* dialout = getgrnam("dialout");
    const gid_t other = dialout != nullptr ? dialout->gr_gid : 65534; // nobody's own is nogroup
    const std::string other_name = dialout != nullptr ? "dialout" : getgrgid(other)->gr_name;
    const std::string no_access =
        ", which has no access to it; give the device a udev rule that sets its group (see "
        "kestrelctl(1)), or ask the administrator for access (on Debian: the group dialout and a "
        "rule that gives the device to it)\n";
    const struct {
        gid_t group;
        mode_t mode;
        std::string hint; // after the device's path, or the whole line when it starts with "to"
    } cases[] = {
        {0, 0660, " belongs to the group root" + no_access},
        {other, 0600, " belongs to the group " + other_name + no_access},
        {other, 0660,
         "to get access, join the group " + other_name + ": sudo adduser $USER " + other_name +
             ", then log in again\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        Pty pty;
        ASSERT_EQ(chown(pty.path.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(pty.path.c_str(), c.mode), 0);
        Spawn run{{"--device", pty.path, "status"}};
        run.uid = 65534;                // nobody
        if (c.group == 65534) continue; // nobody would be in it
        const Outcome r = kestrelctl(run);
        if (r.status == 126 || r.status == 127)
            GTEST_SKIP() << "the build tree is not reachable by uid 65534";
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, line(pty.path, "Permission denied") + "kestrelctl: status: " +
                             (c.hint.starts_with("to") ? c.hint : pty.path + c.hint));
    }
}

} // namespace
