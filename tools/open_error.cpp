#include "open_error.h"

#include "port_url.h"
#include "result_codes.h"

#include <cerrno>
#include <cstring>
#include <optional>
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#endif

namespace kestrelctl {
namespace {

// A network port's causes, which the serial wording below would get wrong.
std::optional<std::string> network_failure(const std::string& device, unsigned baud, int err) {
    kestrel::PortUrl url;
    const char* why = nullptr;
    const kestrel::UrlParse parsed = kestrel::parse_port_url(device.c_str(), &url, &why);
    if (parsed == kestrel::UrlParse::device) return std::nullopt;
    if (parsed == kestrel::UrlParse::malformed)
        return std::string("malformed URL: ") + why +
               " (write tcp://HOST:PORT or rfc2217://HOST:PORT)";
    switch (err) {
    case ECONNREFUSED:
        return std::string("connection refused (nothing listens there)");
    case EBUSY:
        return std::string("ser2net refused: port already in use (another client is connected)");
    case EINVAL:
        return "the server did not take " + std::to_string(baud) + " baud, 8N1";
    case ETIMEDOUT:
        return std::string(url.kind == kestrel::PortKind::rfc2217
                               ? "no connection within 3 s, or no answer to the line settings "
                                 "within 1000 ms"
                               : "no connection within 3 s");
    case ENXIO:
        return "the host " + std::string(url.host) + " is not known";
    case ECONNRESET:
        return std::string("the connection was reset");
    default:
        return std::nullopt;
    }
}

} // namespace

std::vector<std::string> open_failure(unsigned com, const std::string& device, unsigned baud,
                                      int err) {
    std::string first = "cannot open COM" + std::to_string(com) + " (" + device + ") at " +
                        std::to_string(baud) + " baud: ";
    if (err == 0) return {first + std::string(meaning("PortOpen", -13))};
    if (const auto network = network_failure(device, baud, err)) return {first + *network};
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
