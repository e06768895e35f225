#include "open_error.h"

#include "result_codes.h"

#include <cerrno>
#include <cstring>
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#endif

namespace kestrelctl {

std::vector<std::string> open_failure(unsigned com, const std::string& device, unsigned baud,
                                      int err) {
    std::string first = "cannot open COM" + std::to_string(com) + " (" + device + ") at " +
                        std::to_string(baud) + " baud: ";
    if (err == 0) return {first + std::string(meaning("PortOpen", -13))};
    first += std::strerror(err);
    switch (err) {
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EBUSY:
        return {first + " (another program has the port open)"};
    case ENOTTY:
        return {first + " (" + device + " is not a serial line)"};
    case EINVAL:
        return {first + " (the line may not take " + std::to_string(baud) + " baud)"};
    case EACCES:
    case EPERM: {
        std::string second = "to get access on Debian, join the group dialout: sudo adduser "
                             "$USER dialout, then log in again; or give the device a udev rule "
                             "(see kestrelctl(1))";
#ifndef _WIN32
        struct stat st {};
        if (stat(device.c_str(), &st) == 0)
            if (const group* g = getgrgid(st.st_gid); g != nullptr)
                second += "; " + device + " belongs to the group " + g->gr_name;
#endif
        return {first, second};
    }
    default:
        return {first};
    }
}

} // namespace kestrelctl
