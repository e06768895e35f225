#include "uucp_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace kestrel {
namespace {

constexpr size_t path_room = 512;
// A lock without a pid in it may be one that another program is still writing.
constexpr time_t unreadable_stale_s = 2;

bool is_dir(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder, or false for no lock files.
bool lock_dir(const char** dir) {
    const char* chosen = getenv("KESTREL_LOCK_DIR");
    if (chosen == nullptr) chosen = is_dir("/run/lock") ? "/run/lock" : "/var/lock";
    if (chosen[0] == '\0' || !is_dir(chosen)) return false;
    *dir = chosen;
    return true;
}

// Appends s to out (room in all), false when it does not fit.
bool append(char* out, size_t room, size_t* n, const char* s) {
    const size_t k = strlen(s);
    if (*n + k >= room) return false;
    memcpy(out + *n, s, k + 1);
    *n += k;
    return true;
}

// DIR/LCK..NAME for the tty on fd, as minicom names it.
bool lock_path(int fd, char out[path_room]) {
    const char* dir = nullptr;
    if (!lock_dir(&dir)) return false;
    char device[256];
    if (ttyname_r(fd, device, sizeof device) != 0) return false;
    const char* name = strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
    if (name == device) { // not under /dev: the last part
        const char* slash = strrchr(device, '/');
        if (slash != nullptr) name = slash + 1;
    }
    size_t n = 0;
    if (!append(out, path_room, &n, dir) || !append(out, path_room, &n, "/LCK..")) return false;
    const size_t name_at = n;
    if (!append(out, path_room, &n, name)) return false;
    for (size_t i = name_at; i < n; ++i)
        if (out[i] == '/') out[i] = '_';
    return true;
}

// The pid in a lock file: -1 there is none, 0 it holds no pid we can read.
long holder_of(const char* path, time_t* written) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? -1 : 0;
    char text[32];
    const ssize_t got = read(fd, text, sizeof text - 1);
    struct stat st {};
    *written = fstat(fd, &st) == 0 ? st.st_mtime : 0;
    close(fd);
    long pid = 0;
    ssize_t i = 0;
    while (i < got && text[i] == ' ')
        ++i;
    for (; i < got && text[i] >= '0' && text[i] <= '9' && pid < 100000000; ++i)
        pid = pid * 10 + (text[i] - '0');
    return i < got && text[i] != '\n' ? 0 : pid;
}

bool alive(long pid) {
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// "%10d\n" of our pid, without the formatted output of stdio.
void pid_text(char out[11]) {
    long pid = static_cast<long>(getpid());
    for (int i = 9; i >= 0; --i) {
        out[i] = pid > 0 || i == 9 ? static_cast<char>('0' + pid % 10) : ' ';
        pid /= 10;
    }
    out[10] = '\n';
}

// Writes our lock under a name of our own, then links it in place: another
// program never sees the lock half-written. 0, or errno (EEXIST: taken).
int create(const char* path) {
    char temp[path_room];
    size_t n = 0;
    const char* slash = strrchr(path, '/');
    const size_t dir_len = static_cast<size_t>(slash - path) + 1;
    memcpy(temp, path, dir_len);
    n = dir_len;
    char pid[11];
    pid_text(pid);
    if (!append(temp, sizeof temp, &n, "LTMP.")) return ENAMETOOLONG;
    size_t digits = 0;
    while (pid[digits] == ' ')
        ++digits;
    if (n + (10 - digits) >= sizeof temp) return ENAMETOOLONG;
    memcpy(temp + n, pid + digits, 10 - digits);
    temp[n + 10 - digits] = '\0';
    unlink(temp); // a leftover of a process that had our pid
    const int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return errno;
    const bool written = write(fd, pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);
    int error = written ? 0 : EIO;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && link(temp, path) != 0) error = errno;
    unlink(temp);
    return error;
}

} // namespace

int uucp_lock(int fd) {
    char path[path_room];
    if (!lock_path(fd, path)) return 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t written = 0;
        const long holder = holder_of(path, &written);
        const bool ours = holder == static_cast<long>(getpid());
        if (holder > 0 && !ours && alive(holder)) break;
        if (holder == 0 && time(nullptr) - written < unreadable_stale_s) break;
        if (holder >= 0) unlink(path); // a dead process's, an unreadable old one, or our own
        const int rc = create(path);
        if (rc == 0) return 0;
        if (rc != EEXIST) return 0; // a folder we cannot write: no lock, as before
    }
    errno = EBUSY;
    return -1;
}

void uucp_unlock(int fd) {
    char path[path_room];
    if (!lock_path(fd, path)) return;
    time_t written = 0;
    if (holder_of(path, &written) == static_cast<long>(getpid())) unlink(path);
}

} // namespace kestrel
