#include "errno_names.h"

#include <cerrno>

namespace kestrelctl {
namespace {

struct Name {
    int value;
    const char* name;
};

// The causes a failed call or open names, and what a system gives besides.
// A busy port (flock's refusal) is EWOULDBLOCK, as the docs name it; where
// EAGAIN is the same number that one name is what is written.
#define N(e)                                                                                       \
    { e, #e }
// clang-format off
constexpr Name names[] = {
    N(EINVAL), N(EBADF), N(ETIMEDOUT), N(EPROTO), N(ENOMSG), N(EBADMSG), N(EPERM), N(EIO), N(ENXIO),
    N(ENODEV), N(ECONNRESET), N(EPIPE), N(ENOENT), N(EACCES), N(EBUSY), N(EWOULDBLOCK),
#if EAGAIN != EWOULDBLOCK
    N(EAGAIN),
#endif
    N(ENOTTY),
    N(ERANGE), N(EINTR), N(ENOMEM), N(ENOSPC), N(EMFILE), N(ENFILE), N(EISDIR), N(ENOTDIR),
    N(ELOOP), N(ENAMETOOLONG), N(EROFS), N(ECONNREFUSED), N(ECONNABORTED), N(ENOTCONN),
    N(EHOSTUNREACH), N(ENETUNREACH), N(EADDRNOTAVAIL), N(EOPNOTSUPP), N(ENOSYS),
};
// clang-format on
#undef N

} // namespace

std::string errno_name(int err) {
    for (const Name& n : names)
        if (n.value == err) return n.name;
    return std::to_string(err);
}

int errno_number(std::string_view name) {
    for (const Name& n : names)
        if (n.name == name) return n.value;
    return 0;
}

} // namespace kestrelctl
