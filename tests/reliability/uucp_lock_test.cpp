// UUCP lock files as minicom writes them ("%10d\n" in LCK..NAME): a live
// holder keeps PortOpen out (EBUSY), a dead one's lock is taken over, ours is
// written in the same format and removed at close. Every lock goes into a
// folder of the test's own ($KESTREL_LOCK_DIR).
#include "kestrel.h"
#include "pty_peer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string minicom_format(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class UucpLock : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrel-lock.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        setenv("KESTREL_LOCK_DIR", dir_.c_str(), 1);
        setenv("KESTREL_COM1", peer_.path().c_str(), 1);
        std::string name = peer_.path().substr(5); // without /dev/
        for (char& c : name)
            if (c == '/') c = '_';
        lock_ = dir_ + "/LCK.." + name;
    }
    void TearDown() override {
        unlink(lock_.c_str());
        rmdir(dir_.c_str());
        unsetenv("KESTREL_LOCK_DIR");
        unsetenv("KESTREL_COM1");
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    void write_lock(const std::string& text) const { std::ofstream(lock_) << text; }
    // A process that lives until the test ends.
    pid_t live_pid() {
        child_ = fork();
        if (child_ == 0) {
            pause();
            _exit(0);
        }
        return child_;
    }
    static pid_t dead_pid() {
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        waitpid(pid, nullptr, 0);
        return pid;
    }

    PtyPeer peer_;
    std::string dir_, lock_;
    pid_t child_ = -1;
};

} // namespace

TEST_F(UucpLock, OursIsWrittenAsMinicomWritesItAndRemovedAtClose) {
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GT(port, 0) << std::strerror(errno);
    EXPECT_EQ(contents(lock_), minicom_format(getpid()));
    EXPECT_EQ(PortClose(port), 0);
    EXPECT_FALSE(exists(lock_));
}

TEST_F(UucpLock, ALiveHoldersLockKeepsTheOpenOut) {
    const std::string held = minicom_format(live_pid());
    write_lock(held);
    errno = 0;
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(contents(lock_), held); // left as it was
}

// A dead process's lock, and one without a pid that is not new (one being
// written right now is another program's): taken over, ours written in place.
TEST_F(UucpLock, StaleLocksAreTakenOver) {
    for (const std::string& stale : {minicom_format(dead_pid()), std::string("garbage\n")}) {
        SCOPED_TRACE(stale);
        write_lock(stale);
        if (stale == "garbage\n") {
            const timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 60, 0}};
            utimensat(AT_FDCWD, lock_.c_str(), old, 0);
        }
        const int32_t port = PortOpen(0, 9600);
        ASSERT_GT(port, 0) << std::strerror(errno);
        EXPECT_EQ(contents(lock_), minicom_format(getpid()));
        EXPECT_EQ(PortClose(port), 0);
        EXPECT_FALSE(exists(lock_));
    }
}

TEST_F(UucpLock, ALockBeingWrittenKeepsTheOpenOut) {
    write_lock("");
    errno = 0;
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(errno, EBUSY);
}

// A lock of another handle's that is gone (our own pid): ours to take.
TEST_F(UucpLock, OurOwnPidsLockIsOurs) {
    write_lock(minicom_format(getpid()));
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GT(port, 0) << std::strerror(errno);
    EXPECT_EQ(PortClose(port), 0);
    EXPECT_FALSE(exists(lock_));
}

// No folder (or KESTREL_LOCK_DIR set and empty): the port opens without a lock.
TEST_F(UucpLock, NoFolderNoLock) {
    for (const std::string& dir : {dir_ + "/missing", std::string()}) {
        SCOPED_TRACE(dir);
        setenv("KESTREL_LOCK_DIR", dir.c_str(), 1);
        const int32_t port = PortOpen(0, 9600);
        ASSERT_GT(port, 0) << std::strerror(errno);
        EXPECT_EQ(PortClose(port), 0);
    }
    EXPECT_FALSE(exists(dir_ + "/missing"));
    EXPECT_FALSE(exists(lock_));
}

// A second open of a locked port in this process: refused as a second serial
// open always was (the lock is not even read), the first keeps its lock.
TEST_F(UucpLock, ASecondOpenInThisProcessLeavesTheLock) {
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GT(port, 0) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(contents(lock_), minicom_format(getpid()));
    EXPECT_EQ(PortClose(port), 0);
    EXPECT_FALSE(exists(lock_));
}
