// The few C library calls that Windows (mingw-w64) names differently.
#pragma once

#include <cstdlib>
#include <ctime>
#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
// Data files are bytes: no CR LF translation.
#define KESTRELCTL_OPEN_FLAGS (_O_BINARY | _O_NOINHERIT)
// write() on Windows takes an unsigned int count.
inline long write_some(int fd, const void* bytes, size_t count) {
    return _write(fd, bytes, static_cast<unsigned>(count < 0x40000000u ? count : 0x40000000u));
}
inline int setenv(const char* name, const char* value, int) {
    return _putenv_s(name, value);
}
inline std::tm* gmtime_r(const std::time_t* t, std::tm* out) {
    return gmtime_s(out, t) == 0 ? out : nullptr;
}
#else
#include <unistd.h>
#define KESTRELCTL_OPEN_FLAGS O_CLOEXEC
inline long write_some(int fd, const void* bytes, size_t count) {
    return write(fd, bytes, count);
}
#endif
