#include "device_link.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace {

std::string what_is(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a symbolic link";
}

std::string why(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The holder's own words in the lock: "PID PTY".
std::string holder(int fd) {
    char buf[256];
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    const size_t space = text.find(' ');
    if (text.empty() || space == std::string::npos) return "another running kestrel-sim";
    return "another running kestrel-sim (pid " + text.substr(0, space) + ", serving " +
           text.substr(space + 1) + ")";
}

bool same_file(int fd, const std::string& path) {
    struct stat a {
    }, b{};
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

} // namespace

std::string DeviceLink::lock(bool take_over) {
    lock_path_ = link_ + ".lock";
    // A few rounds: another reader may unlink the lock between our open and
    // our flock (its exit, or a take-over).
    for (int round = 0; round < 8; ++round) {
        const int fd = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return why("cannot link " + link_ + " (its lock " + lock_path_ + ")");
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            const std::string who = holder(fd);
            close(fd);
            if (error != EWOULDBLOCK) {
                errno = error;
                return why("cannot link " + link_ + " (its lock " + lock_path_ + ")");
            }
            if (!take_over) return link_ + " is held by " + who + "; --force-link takes it over";
            unlink(lock_path_.c_str()); // its holder keeps a lock on a file gone
            continue;
        }
        if (!same_file(fd, lock_path_)) {
            close(fd);
            continue;
        }
        const std::string me = std::to_string(getpid()) + " " + target_ + "\n";
        if (ftruncate(fd, 0) != 0 || pwrite(fd, me.data(), me.size(), 0) < 0) {
            const std::string message =
                why("cannot link " + link_ + " (its lock " + lock_path_ + ")");
            unlink(lock_path_.c_str());
            close(fd);
            return message;
        }
        lock_ = fd;
        return "";
    }
    return "cannot link " + link_ + ": its lock " + lock_path_ + " keeps changing";
}

void DeviceLink::unlock() {
    if (lock_ < 0) return;
    if (same_file(lock_, lock_path_)) unlink(lock_path_.c_str());
    close(lock_);
    lock_ = -1;
}

std::string DeviceLink::claim(const std::string& link, const std::string& target, bool take_over) {
    link_ = link;
    target_ = target;
    struct stat st {};
    const bool exists = lstat(link.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return why("cannot link " + link);
    if (exists && !S_ISLNK(st.st_mode))
        return "will not replace " + link + ": it is " + what_is(st.st_mode) +
               ", not a symbolic link";
    if (std::string message = lock(take_over); !message.empty()) return message;
    if (!exists) {
        if (symlink(target.c_str(), link.c_str()) == 0) return "";
        const std::string message = why("cannot link " + link);
        unlock();
        return message;
    }
    // A new link beside it, renamed over the old one: the name never goes missing.
    const std::string temporary = link + ".kestrel-sim." + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0 ||
        rename(temporary.c_str(), link.c_str()) != 0) {
        const std::string message = why("cannot link " + link);
        unlink(temporary.c_str());
        unlock();
        return message;
    }
    return "";
}

void DeviceLink::release() {
    if (lock_ < 0) return;
    std::vector<char> buf(target_.size() + 2);
    const ssize_t n = readlink(link_.c_str(), buf.data(), buf.size());
    if (n >= 0 && static_cast<size_t>(n) == target_.size() &&
        target_.compare(0, target_.size(), buf.data(), static_cast<size_t>(n)) == 0)
        unlink(link_.c_str());
    unlock();
}

} // namespace sim
