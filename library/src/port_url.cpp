/*
 * Tells from a port's name whether it is a network URL, a reader behind kestreld or a plain
 * device, and takes the first two apart. parse_port_url passes kestreld: names to
 * parse_reader_name; for the others after_scheme picks the kind, good_name or good_ipv6 checks the
 * host and good_port the port. Fields are copied only once the checks have passed, so a malformed
 * name leaves *out cleared. Nothing is resolved or opened here.
 */
#include "port_url.h"

#include <string.h>

namespace kestrel {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A name or IPv4 address: letters, digits, '-', '_' and dots, no empty label.
// One dot may end it: a fully qualified name, which the resolver looks up as
// it stands.
bool good_name(const char* s, size_t n) {
    if (n > 1 && s[n - 1] == '.') --n;
    if (n == 0 || n > 253 || s[0] == '.' || s[n - 1] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        // s[i + 1] stays inside the name, since a dot at n - 1 was refused above. So a..b fails
        // here, while a.. fails above once its last dot is cut.
        if (c == '.' && s[i + 1] == '.') return false;
        if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

// Hex digits, colons and dots (an embedded IPv4), then an optional %zone.
// The resolver checks the rest; this keeps out what could never be one.
bool good_ipv6(const char* s, size_t n) {
    if (n < 2 || n >= max_host) return false;
    size_t i = 0;
    bool colon = false;
    for (; i < n && s[i] != '%'; ++i) {
        if (s[i] == ':')
            colon = true;
        else if (!is_hex(s[i]) && s[i] != '.')
            return false;
    }
    if (!colon) return false;
    if (i == n) return true;
    if (i + 1 == n) return false; // an empty zone
    // i stands on the '%' (7 in fe80::1%eth0), so the loop first steps to the start of the zone.
    for (++i; i < n; ++i)
        if (!is_alnum(s[i]) && s[i] != '-' && s[i] != '_' && s[i] != '.') return false;
    return true;
}

// 1..65535, digits only, no sign and no leading zero.
bool good_port(const char* s, size_t n) {
    // The length limit keeps value at 99999 or less, so it cannot overflow before the comparison
    // with 65535. The test for a leading zero also refuses port 0.
    if (n == 0 || n > 5 || s[0] == '0') return false;
    unsigned value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_digit(s[i])) return false;
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return value <= 65535;
}

// Plain comparisons, not a table: a table of pointers would be relocated data.
const char* after_scheme(const char* name, PortKind* kind) {
    if (strncmp(name, "tcp://", 6) == 0) {
        *kind = PortKind::tcp;
        return name + 6;
    }
    if (strncmp(name, "socket://", 9) == 0) { // pyserial's name for the same
        *kind = PortKind::tcp;
        return name + 9;
    }
    if (strncmp(name, "rfc2217://", 10) == 0) {
        *kind = PortKind::rfc2217;
        return name + 10;
    }
    return nullptr;
}

// kestreld:NAME or kestreld:NAME?shared.
UrlParse parse_reader_name(const char* rest, PortUrl* out, const char*& reason) {
    const char* query = strchr(rest, '?');
    const size_t n = query != nullptr ? static_cast<size_t>(query - rest) : strlen(rest);
    if (!good_reader_name(rest, n)) {
        reason = "the reader name is not 1 to 63 letters, digits, '-', '_' or '.'";
        return UrlParse::malformed;
    }
    // For door?shared, n is 4 and query points at ?shared; door? alone fails, because the whole
    // rest must match.
    if (query != nullptr && strcmp(query, "?shared") != 0) {
        reason = "the only option after the reader name is ?shared";
        return UrlParse::malformed;
    }
    out->kind = PortKind::kestreld;
    memcpy(out->host, rest, n);
    out->host[n] = '\0';
    out->shared = query != nullptr;
    return UrlParse::url;
}

} // namespace

bool good_reader_name(const char* s, size_t n) {
    if (n == 0 || n > max_reader_name) return false;
    for (size_t i = 0; i < n; ++i)
        if (!is_alnum(s[i]) && s[i] != '-' && s[i] != '_' && s[i] != '.') return false;
    return true;
}

UrlParse parse_port_url(const char* name, PortUrl* out, const char** why) {
    *out = PortUrl{};
    const char* ignored = nullptr;
    // reason stands for the caller's pointer, or for the local one when why is null, so the
    // branches below assign it without a test. It is written only for a malformed name.
    const char*& reason = why != nullptr ? *why : ignored;
    if (strncmp(name, "kestreld:", 9) == 0) return parse_reader_name(name + 9, out, reason);
    PortKind kind{};
    const char* rest = after_scheme(name, &kind);
    if (rest == nullptr) return UrlParse::device;

    const char* host = rest;
    size_t host_len = 0;
    const char* colon = nullptr;
    if (rest[0] == '[') {
        const char* close = strchr(rest, ']');
        if (close == nullptr) {
            reason = "no ']' after the IPv6 address";
            return UrlParse::malformed;
        }
        if (close[1] != ':') {
            reason = "no :PORT after the host";
            return UrlParse::malformed;
        }
        host = rest + 1;
        host_len = static_cast<size_t>(close - host);
        if (!good_ipv6(host, host_len)) {
            reason = "the address in [ ] is not an IPv6 address";
            return UrlParse::malformed;
        }
        colon = close + 1;
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: ::1:4001 has
        // an empty host, and fe80::1:4001 leaves :1:4001 as the port.
        colon = strchr(rest, ':');
        if (colon == nullptr) {
            reason = "no :PORT after the host";
            return UrlParse::malformed;
        }
        host_len = static_cast<size_t>(colon - rest);
        if (!good_name(host, host_len)) {
            reason = "the host is not a name or an IPv4 address (an IPv6 one goes in [ ])";
            return UrlParse::malformed;
        }
    }
    const char* port = colon + 1;
    const size_t port_len = strlen(port);
    if (!good_port(port, port_len)) {
        reason = "the port is not a number from 1 to 65535 (and nothing after it)";
        return UrlParse::malformed;
    }

    out->kind = kind;
    memcpy(out->host, host, host_len);
    out->host[host_len] = '\0';
    memcpy(out->service, port, port_len);
    out->service[port_len] = '\0';
    return UrlParse::url;
}

} // namespace kestrel
