/*
 * Puts the errno of a failed open into words. open_failure writes the common beginning, then looks
 * for a reason in a fixed order: kestreld ports, network URLs, and last the serial wording built
 * on strerror. The first two searches return nullopt to pass a case on, so a cause they do not
 * know still gets the system's text. Device names, group names and a server's words are escaped
 * before they enter a message.
 */
#include "open_error.h"

#include "escape.h"
#include "port_url.h"
#include "result_codes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#endif

namespace kestrelctl {
namespace {

// A network port's causes, which the serial wording below would get wrong.
std::optional<std::string> network_failure(const std::string& device, unsigned baud, int err,
                                           const std::string& server_said) {
    kestrel::PortUrl url;
    const char* why = nullptr;
    // A malformed URL is answered whatever err holds, with the parser's reason from why; a plain
    // device path leaves at once for the serial wording.
    const kestrel::UrlParse parsed = kestrel::parse_port_url(device.c_str(), &url, &why);
    if (parsed == kestrel::UrlParse::device) return std::nullopt;
    if (parsed == kestrel::UrlParse::malformed)
        return std::string("malformed URL: ") + why +
               " (write tcp://HOST:PORT or rfc2217://HOST:PORT)";
    switch (err) {
    case ECONNREFUSED:
        return std::string("connection refused (nothing listens there)");
    case EBUSY:
        return std::string("the server refused: port already in use (another client is connected)");
    case ECONNABORTED:
        if (!server_said.empty()) return "the server refused: " + text::escaped(server_said);
        return std::string("the server closed the connection before answering");
    // The two names may share one value, and a duplicate case label would not compile, so EAGAIN
    // gets its own only where it differs.
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
        return std::string("this program has the port open already");
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
        return "no route to " + text::escaped(url.host) +
               " (a link-local address needs the interface it is on: [fe80::1%eth0])";
    case EINVAL:
        return "the server did not take " + std::to_string(baud) + " baud, 8N1";
    case ETIMEDOUT:
        return std::string(url.kind == kestrel::PortKind::rfc2217
                               ? "no connection within 3 s, or no answer to the line settings "
                                 "within 3 s"
                               : "no connection within 3 s");
    case ENXIO:
        return "the host " + text::escaped(url.host) + " is not known";
    case ECONNRESET:
        return std::string("the connection was reset");
    default:
        return std::nullopt;
    }
}

const char* const udev_hint = "give the device a udev rule that sets its group (see kestrelctl(1))";

// How to get access to `device`, from the group it belongs to and what that
// group may do with it.
std::string access_hint(const std::string& device) {
#ifndef _WIN32
    struct stat st {};
    // g is null when stat fails or the group id has no entry; the general advice at the end then
    // applies.
    const group* g = stat(device.c_str(), &st) == 0 ? getgrgid(st.st_gid) : nullptr;
    if (g != nullptr) {
        const std::string name = text::escaped(g->gr_name);
        // The group needs both bits: with mode 0640 it can only read, so joining it is not
        // suggested. Group 0 is not suggested either, whatever the mode.
        const bool group_may = (st.st_mode & S_IRGRP) != 0 && (st.st_mode & S_IWGRP) != 0;
        if (st.st_gid != 0 && group_may)
            return "to get access, join the group " + name + ": sudo adduser $USER " + name +
                   ", then log in again";
        return text::escaped(device) + " belongs to the group " + name +
               ", which has no access to it; " + udev_hint +
               ", or ask the administrator for access (on Debian: the group dialout and a rule "
               "that gives the device to it)";
    }
#endif
    (void)device; // Windows: no groups to name
    return "to get access on Debian, join the group dialout: sudo adduser $USER dialout, then "
           "log in again; or " +
           std::string(udev_hint);
}

} // namespace

std::string kestreld_socket() {
    const char* path = std::getenv("KESTREL_SOCKET");
    // An empty KESTREL_SOCKET counts as unset.
    return path != nullptr && *path != '\0' ? path : "/run/kestrel/kestreld.sock";
}

bool is_kestreld_port(const std::string& device) {
    // A backward search from position 0 can match only at the start, so this is a prefix test.
    return device.rfind("kestreld:", 0) == 0;
}

std::optional<std::string> kestreld_failure(const std::string& device, unsigned baud, int err,
                                            bool in_call) {
    if (!is_kestreld_port(device)) return std::nullopt;
    switch (err) {
    case EBUSY:
        return std::string("the reader is held by another client of kestreld");
    case EPERM:
        // EPERM has two readings: while opening it concerns the socket's peer, in a call it
        // concerns a login on a ?shared port. For kestreld:desk?shared the message names
        // kestreld:desk, the part before the question mark.
        if (!in_call)
            return "the socket " + text::escaped(kestreld_socket()) +
                   " is not kestreld's: its peer is neither root nor the socket's owner";
        if (device.find("?shared") != std::string::npos)
            return "logins need a held port (" + text::escaped(device.substr(0, device.find('?'))) +
                   ", not ?shared)";
        return std::nullopt;
    // No socket file, or one that nobody listens on: either way no daemon answers.
    case ENOENT:
    case ECONNREFUSED:
        return "kestreld is not running (socket " + text::escaped(kestreld_socket()) + ")";
    case EINVAL:
        return "kestreld's reader does not run at " + std::to_string(baud) +
               " baud (give --baud its configured rate)";
    default:
        return std::nullopt;
    }
}

std::vector<std::string> open_failure(unsigned com, const std::string& device, unsigned baud,
                                      int err, const std::string& server_said) {
    const std::string rate = std::to_string(baud) + " baud";
    std::string first = "cannot open COM" + std::to_string(com) + " (" + text::escaped(device) +
                        ") at " + rate + ": ";
    // To strerror 0 means no error, so this case has to leave before the lines below use it.
    if (err == 0) return {first + std::string(meaning("PortOpen", -13))};
    // Asked before the serial cases because the same errno reads differently here: EBUSY is
    // another client of kestreld, not another program on the line.
    if (const auto daemon = kestreld_failure(device, baud, err, false)) return {first + *daemon};
    if (const auto network = network_failure(device, baud, err, server_said))
        return {first + *network};
    if (err == EINVAL) return {first + "the device does not support " + rate};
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
