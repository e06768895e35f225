// Network port names: what is a URL, what is a device path, what is malformed.
#include "port_url.h"

#include <gtest/gtest.h>
#include <string>

using kestrel::parse_port_url;
using kestrel::PortKind;
using kestrel::PortUrl;
using kestrel::UrlParse;

TEST(PortUrl, GoodUrlsGiveKindHostAndPort) {
    const struct {
        const char* name;
        PortKind kind;
        const char* host;
        const char* port;
    } cases[] = {
        {"tcp://127.0.0.1:2000", PortKind::tcp, "127.0.0.1", "2000"},
        {"rfc2217://127.0.0.1:2000", PortKind::rfc2217, "127.0.0.1", "2000"},
        {"tcp://door-3.site.example:65535", PortKind::tcp, "door-3.site.example", "65535"},
        {"rfc2217://[::1]:1", PortKind::rfc2217, "::1", "1"},
        {"tcp://[fe80::1%eth0]:4001", PortKind::tcp, "fe80::1%eth0", "4001"},
        {"tcp://[::ffff:10.0.0.1]:23", PortKind::tcp, "::ffff:10.0.0.1", "23"},
        {"tcp://localhost:80", PortKind::tcp, "localhost", "80"},
        {"tcp://door-3.site.example.:2001", PortKind::tcp, "door-3.site.example.", "2001"},
        {"rfc2217://[fe80::1%lo]:2001", PortKind::rfc2217, "fe80::1%lo", "2001"},
        {"socket://127.0.0.1:2000", PortKind::tcp, "127.0.0.1", "2000"}, // pyserial's name
        {"socket://[::1]:4001", PortKind::tcp, "::1", "4001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortUrl url;
        // ASSERT, since the fields below mean something only after a successful parse; a failure
        // here also ends the test, leaving the later cases unrun.
        ASSERT_EQ(parse_port_url(c.name, &url), UrlParse::url);
        EXPECT_EQ(url.kind, c.kind);
        EXPECT_STREQ(url.host, c.host);
        EXPECT_STREQ(url.service, c.port);
    }
}

// Only a lower-case scheme followed by "://" at the very start makes a URL. One slash, capitals or
// a leading "./" leave a device path, and so does the empty name.
TEST(PortUrl, OtherNamesAreDevicePaths) {
    for (const char* name : {"/dev/ttyUSB0", "", "tcp:/x:1", "TCP://x:1", "SOCKET://x:1",
                             "socket:/x:1", "./tcp://x:1", "rfc2217:x:1"}) {
        SCOPED_TRACE(name);
        PortUrl url;
        EXPECT_EQ(parse_port_url(name, &url), UrlParse::device);
        EXPECT_EQ(url.kind, PortKind::serial);
    }
}

TEST(PortUrl, MalformedUrlsAreRefused) {
    // One more than the 253 characters a DNS name can have.
    const std::string long_host(254, 'a');
    const std::string too_long = "tcp://" + long_host + ":1";
    // Once the scheme matches, an error is malformed and never falls back to a device path. Ports
    // run from 1 to 65535 without sign or leading zero; brackets take IPv6 only, and an IPv6 host
    // needs them.
    for (const char* name : {"tcp://",           "tcp://host",        "tcp://host:",
                             "tcp://:2000",      "tcp://host:0",      "tcp://host:65536",
                             "tcp://host:02000", "tcp://host:+2000",  "tcp://host:20x0",
                             "tcp://host:2000/", "tcp://host:2000?x", "tcp://ho st:1",
                             "tcp://host..x:1",  "tcp://.host:1",     "tcp://.:1",
                             "tcp://host..:1",   "tcp://[::1:1",      "tcp://[::1]",
                             "tcp://[::1]2000",  "tcp://[]:1",        "tcp://[1.2.3.4]:1",
                             "tcp://[::1%]:1",   "tcp://[::g]:1",     "tcp://::1:2000",
                             "rfc2217://a:b:1",  "tcp://user@host:1", "socket://host",
                             "socket://host:0",  too_long.c_str()}) {
        SCOPED_TRACE(name);
        PortUrl url;
        EXPECT_EQ(parse_port_url(name, &url), UrlParse::malformed);
    }
}
