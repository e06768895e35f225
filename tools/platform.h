// The few C library calls that Windows (mingw-w64) names differently.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// Data files are bytes: no CR LF translation.
#define KESTRELCTL_OPEN_FLAGS (_O_BINARY | _O_NOINHERIT)
// write() on Windows takes an unsigned int count.
inline long write_some(int fd, const void* bytes, size_t count) {
    return _write(fd, bytes, static_cast<unsigned>(count < 0x40000000u ? count : 0x40000000u));
}
inline int setenv(const char* name, const char* value, int) {
    return _putenv_s(name, value);
}
inline int unsetenv(const char* name) {
    return _putenv_s(name, "");
}
inline std::tm* gmtime_r(const std::time_t* t, std::tm* out) {
    return gmtime_s(out, t) == 0 ? out : nullptr;
}
// "-" carries raw bytes too: no CR LF translation on stdin and stdout.
inline void binary_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}
// A new file "PATH.XXXXXX" beside PATH, open for writing; -1 with errno set.
inline int make_temporary(const std::string& path, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = path + ".XXXXXX";
        if (_mktemp_s(name.data(), name.size() + 1) != 0) return -1;
        const int fd = _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | KESTRELCTL_OPEN_FLAGS,
                             _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}
inline int replace_file(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return 0;
    errno = EACCES;
    return -1;
}
#else
#include <unistd.h>
#define KESTRELCTL_OPEN_FLAGS O_CLOEXEC
inline long write_some(int fd, const void* bytes, size_t count) {
    return write(fd, bytes, count);
}
inline void binary_stdio() {}
// A new file "PATH.XXXXXX" beside PATH, open for writing with the mode a
// plain create would give; -1 with errno set.
inline int make_temporary(const std::string& path, std::string& name) {
    name = path + ".XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) { // the file it replaces keeps its mode
        fchmod(fd, st.st_mode & 07777);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    return fd;
}
inline int replace_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str());
}
#endif
