// Network port names: tcp://HOST:PORT (also socket://HOST:PORT, pyserial's
// name for it) and rfc2217://HOST:PORT; kestreld:NAME[?shared], a reader of
// the kestreld service. Anything that does not start with one of these
// schemes is a device path.
#ifndef KESTREL_PORT_URL_H
#define KESTREL_PORT_URL_H

#include "port_kind.h"

#include <stddef.h>
#include <stdint.h>

namespace kestrel {

// A host name is at most 253 characters; an IPv6 literal with a zone fits too.
inline constexpr size_t max_host = 254;

struct PortUrl {
    PortKind kind = PortKind::serial;
    char host[max_host] = {}; // without the brackets of an IPv6 literal
    char service[6] = {};     // the port number as digits, 1..65535
    bool shared = false;      // kestreld: call by call rather than held (host is the NAME)
};

// The longest reader name kestreld takes.
inline constexpr size_t max_reader_name = 63;

// A reader name: 1..max_reader_name letters, digits, '-', '_' and '.'.
bool good_reader_name(const char* s, size_t n);

enum class UrlParse : uint8_t { device, url, malformed };

// device: name is a path (out->kind serial); url: out is filled; malformed:
// a scheme of ours with a bad HOST:PORT after it, and *why (when given) says
// what is wrong in a few words.
UrlParse parse_port_url(const char* name, PortUrl* out, const char** why = nullptr);

} // namespace kestrel

#endif
