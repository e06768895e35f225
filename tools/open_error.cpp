#include "open_error.h"

#include "escape.h"
#include "result_codes.h"

#include <cerrno>
#include <cstring>
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#endif

namespace kestrelctl {
namespace {

const char* const udev_hint = "give the device a udev rule that sets its group (see kestrelctl(1))";

// How to get access to `device`, from the group it belongs to and what that
// group may do with it.
std::string access_hint(const std::string& device) {
    std::string shown = text::escaped(device);
#ifndef _WIN32
    struct stat st {};
    const group* g = stat(device.c_str(), &st) == 0 ? getgrgid(st.st_gid) : nullptr;
    if (g != nullptr) {
        const std::string name = text::escaped(g->gr_name);
        const bool group_may = (st.st_mode & S_IRGRP) != 0 && (st.st_mode & S_IWGRP) != 0;
        if (st.st_gid != 0 && group_may)
            return "to get access, join the group " + name + ": sudo adduser $USER " + name +
                   ", then log in again";
        return shown + " belongs to the group " + name + ", which has no access to it; " +
               udev_hint +
               ", or ask the administrator for access (on Debian: the group dialout "
               "and a rule that gives the device to it)";
    }
#endif
    return "to get access on Debian, join the group dialout: sudo adduser $USER dialout, then "
           "log in again; or " +
           std::string(udev_hint);
}

bool network(const std::string& device) {
    return device.starts_with("tcp://") || device.starts_with("rfc2217://");
}

} // namespace

std::vector<std::string> open_failure(unsigned com, const std::string& device, unsigned baud,
                                      int err) {
    const std::string rate = std::to_string(baud) + " baud";
    std::string first = "cannot open COM" + std::to_string(com) + " (" + text::escaped(device) +
                        ") at " + rate + ": ";
    if (err == 0) return {first + std::string(meaning("PortOpen", -13))};
    if (err == EINVAL)
        return {first + (network(device)
                             ? "the address is not tcp://HOST:PORT or rfc2217://HOST:PORT"
                             : "the device does not support " + rate)};
    first += std::strerror(err);
    switch (err) {
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EBUSY:
        return {first + " (another program has the port open)"};
    case ENOTTY:
        return {first + " (" + text::escaped(device) + " is not a serial line)"};
    case EACCES:
    case EPERM:
        return {first, access_hint(device)};
    default:
        return {first};
    }
}

} // namespace kestrelctl
