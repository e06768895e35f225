/*
 * Takes a path as a symbolic link to the reader's terminal and gives it up again. Claiming looks
 * at what is there first and changes nothing but a link or a missing path. Releasing compares the
 * link's text with the target before it removes the name.
 */
#include "device_link.h"

#include <cerrno>
#include <cstring>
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

} // namespace

std::string claim_link(const std::string& link, const std::string& target) {
    struct stat st {};
    // Examines the link itself, not what it points to, so a dangling link is still found and
    // replaced.
    if (lstat(link.c_str(), &st) != 0) {
        if (errno != ENOENT) return why("cannot link " + link);
        if (symlink(target.c_str(), link.c_str()) != 0) return why("cannot link " + link);
        return "";
    }
    if (!S_ISLNK(st.st_mode))
        return "will not replace " + link + ": it is " + what_is(st.st_mode) +
               ", not a symbolic link";
    // A new link beside it, renamed over the old one: the name never goes missing.
    const std::string temporary = link + ".kestrel-sim." + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(target.c_str(), temporary.c_str()) != 0) return why("cannot link " + link);
    if (rename(temporary.c_str(), link.c_str()) != 0) {
        // The message is built before the clean-up, because unlink may overwrite errno.
        const std::string message = why("cannot link " + link);
        unlink(temporary.c_str());
        return message;
    }
    return "";
}

void release_link(const std::string& link, const std::string& target) {
    // Room beyond the target's length lets a longer link text show up as a different length;
    // readlink cuts silently and adds no terminator.
    std::vector<char> buf(target.size() + 2);
    const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) != target.size()) return;
    if (target.compare(0, target.size(), buf.data(), static_cast<size_t>(n)) != 0) return;
    unlink(link.c_str());
}

} // namespace sim
