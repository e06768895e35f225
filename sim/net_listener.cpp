/*
 * Bridges one loopback TCP client at a time to the reader's device, on a background thread that
 * sleeps in poll until a socket, the device or the wake eventfd has something. Client bytes pass
 * through from_client to the device and device bytes through from_device to the client; in rfc2217
 * mode the first path strips telnet commands and acts on com port requests, and the second
 * escapes. The constructor opens the sockets and the eventfd before it starts the thread, and the
 * destructor joins the thread before closing them. Session state lives inside run, so that thread
 * alone touches it.
 */
#include "net_listener.h"

#include "line_rate.h"
#include "telnet.h"
#include "virtual_reader.h"
#include "write_whole.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace sim {
namespace tn = kestrel::telnet;
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("listener: ") + what + ": " + std::strerror(errno));
}

const char* const refusal = "Port already in use\r\n";

// Blocking enough for a test peer: waits for room, gives up on a dead client.
bool send_all(int fd, const uint8_t* bytes, size_t n) {
    size_t sent = 0;
    while (sent < n) {
        // A short send resumes at the offset reached so far. MSG_NOSIGNAL turns a write to a
        // closed connection into an error here, where SIGPIPE would by default end the process.
        const ssize_t k = send(fd, bytes + sent, n - sent, MSG_NOSIGNAL);
        if (k > 0) {
            sent += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

void write_device(int fd, const uint8_t* bytes, size_t n) {
    write_whole(fd, bytes, n, [fd] {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        return true;
    });
}

const char* verb_name(uint8_t verb) {
    switch (verb) {
    case tn::will:
        return "WILL";
    case tn::wont:
        return "WONT";
    case tn::do_:
        return "DO";
    default:
        return "DONT";
    }
}

std::string option_name(uint8_t option) {
    switch (option) {
    case tn::opt_binary:
        return "BINARY";
    case tn::opt_sga:
        return "SGA";
    case 1:
        return "ECHO";
    case tn::opt_com_port:
        return "COM-PORT-OPTION";
    default:
        return std::to_string(option);
    }
}

// Each byte is widened before the shift, since a byte promoted to int and shifted by 24 could run
// into the sign bit. The bytes 00 01 C2 00 give 0x0001C200, which is 115200.
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// One connected client and the device opened for it.
struct Session {
    VirtualReader& reader;
    NetMode mode;
    int client;
    int device;
    tn::Decoder decoder;

    void answer(uint8_t code, const uint8_t* value, size_t n) {
        uint8_t out[32];
        const size_t k =
            tn::com_port_command(static_cast<uint8_t>(tn::cpo_server + code), value, n, out);
        send_all(client, out, k);
    }

    void subnegotiation(const uint8_t* sb, size_t n) {
        if (n < 2 || sb[0] != tn::opt_com_port) return;
        const uint8_t code = sb[1];
        const uint8_t* value = sb + 2;
        const size_t len = n - 2;
        if (code == tn::cpo_set_baudrate && len == 4) {
            const uint32_t asked = be32(value);
            // Where the pty cannot take it (TCSETS2 missing under qemu-user),
            // the rate asked is answered: a pty has no wire to pace.
            unsigned now = asked;
            // A request of 0 changes nothing and only asks for the current rate. After a
            // successful set the rate is read back, so the client is told what the device reports;
            // if that read fails, now returns to the rate asked, which for a query is 0.
            if (asked != 0 && sim_set_line_rate(device, asked) != 0)
                reader.note("rfc2217: rate " + std::to_string(asked) +
                            " not set on the pty: " + std::strerror(errno));
            else if (sim_line_rate(device, &now) != 0)
                now = asked;
            reader.note("rfc2217: rate " + std::to_string(now));
            const uint8_t out[4] = {static_cast<uint8_t>(now >> 24),
                                    static_cast<uint8_t>(now >> 16), static_cast<uint8_t>(now >> 8),
                                    static_cast<uint8_t>(now)};
            answer(code, out, 4);
        } else if ((code == tn::cpo_set_datasize || code == tn::cpo_set_parity ||
                    code == tn::cpo_set_stopsize) &&
                   len == 1) {
            // Indexed by the command code itself, which is why the first two slots are blank.
            // These settings are noted and echoed back but not applied to the device.
            static const char* const names[] = {"", "", "data bits", "parity", "stop bits"};
            reader.note(std::string("rfc2217: ") + names[code] + " " + std::to_string(value[0]));
            answer(code, value, 1);
        } else if (code == tn::cpo_purge_data && len == 1) {
            // Only the receive side touches the device: purge_receive and 3, which is both, drop
            // input not yet read from it. A transmit purge is just noted and answered.
            if (value[0] == tn::purge_receive || value[0] == 3) tcflush(device, TCIFLUSH);
            reader.note("rfc2217: purge " + std::string(value[0] == 1   ? "receive"
                                                        : value[0] == 2 ? "transmit"
                                                                        : "both"));
            answer(code, value, 1);
        } else {
            // SET-CONTROL and the rest: not answered, as ser2net on a pty.
            reader.note("rfc2217: command " + std::to_string(code) + " not answered");
        }
    }

    // false when the client is gone.
    bool from_client() {
        uint8_t buf[4096];
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return false;
        if (mode == NetMode::tcp) {
            write_device(device, buf, static_cast<size_t>(n));
            return true;
        }
        std::vector<uint8_t> data;
        for (ssize_t i = 0; i < n; ++i) {
            uint8_t b = 0;
            switch (decoder.feed(buf[i], &b)) {
            case tn::Event::data:
                data.push_back(b);
                break;
            case tn::Event::option:
                reader.note(std::string("rfc2217: client ") + verb_name(decoder.verb) + " " +
                            option_name(decoder.option));
                break;
            case tn::Event::subneg:
                // Payload that came ahead of the command is written first, so bytes sent before a
                // rate change or a purge are handed over under the old settings. Clearing data
                // keeps them from being written again after the loop.
                if (!data.empty()) write_device(device, data.data(), data.size());
                data.clear();
                subnegotiation(decoder.subneg, decoder.subneg_len);
                break;
            case tn::Event::none:
                break;
            }
        }
        if (!data.empty()) write_device(device, data.data(), data.size());
        return true;
    }

    bool from_device() {
        uint8_t buf[2048];
        const ssize_t n = read(device, buf, sizeof buf);
        if (n <= 0) return true;
        if (mode == NetMode::tcp) return send_all(client, buf, static_cast<size_t>(n));
        // Telnet escaping doubles each 0xFF byte, so a buffer of nothing else needs twice the
        // room: 2048 bytes read may become 4096.
        uint8_t out[sizeof buf * 2];
        return send_all(client, out, tn::escape(buf, static_cast<size_t>(n), out));
    }
};

int open_device(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B9600);
    // TCSANOW applies the settings without discarding queued input, as TCSAFLUSH would, so output
    // the device produced before this client came can still be read.
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

} // namespace

ListenAt parse_listen(const std::string& text) {
    ListenAt where;
    const size_t colon = text.find(':');
    // With no colon, substr gets npos and returns the whole text, so a bare "tcp" passes the mode
    // comparison and has to be caught by the npos test.
    const std::string mode = text.substr(0, colon);
    if (colon == std::string::npos || (mode != "tcp" && mode != "rfc2217"))
        throw std::invalid_argument("--listen takes tcp:PORT or rfc2217:PORT, not " + text);
    where.mode = mode == "tcp" ? NetMode::tcp : NetMode::rfc2217;
    const std::string port = text.substr(colon + 1);
    char* end = nullptr;
    const unsigned long n = std::strtoul(port.c_str(), &end, 10);
    // strtoul accepts a sign and would wrap a negative number, so both signs are refused. A number
    // too large for the type comes back as ULONG_MAX and fails the range test, as 70000 does;
    // "80x" fails on the leftover x.
    if (port.empty() || *end != '\0' || port[0] == '-' || port[0] == '+' || n > 65535)
        throw std::invalid_argument("--listen takes a port from 0 (any free one) to 65535, not " +
                                    port);
    where.port = static_cast<unsigned>(n);
    return where;
}

// A listening socket on a loopback address; -1 when the address family is
// missing (no IPv6), else throws.
int listen_on(bool v6, unsigned* port) {
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && v6) return -1;
    if (fd < 0) fail("socket");
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage st{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&st);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(*port));
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&st);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(static_cast<uint16_t>(*port));
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&st), len) != 0 || listen(fd, 4) != 0) {
        // close may overwrite errno, so the bind or listen error is kept for the test below and
        // put back for fail, which reads errno when called.
        const int error = errno;
        close(fd);
        if (v6 && error == EADDRNOTAVAIL) return -1;
        errno = error;
        fail(("listen on port " + std::to_string(*port)).c_str());
    }
    // Reads back the port really bound, which differs from the request only when that was 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&st), &len);
    *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&st)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&st)->sin_port);
    return fd;
}

NetListener::NetListener(VirtualReader& reader, ListenAt where) : reader_(reader), where_(where) {
    port_ = where.port;
    listen_ = listen_on(false, &port_); // port 0 picks one; IPv6 then takes the same
    listen6_ = listen_on(true, &port_);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) fail("eventfd");
    thread_ = std::thread([this] { run(); });
}

NetListener::~NetListener() {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // The descriptors may be closed only after the thread has ended, since run keeps polling them
    // until it sees the wake event.
    thread_.join();
    close(wake_);
    close(listen_);
    if (listen6_ >= 0) close(listen6_);
}

std::string NetListener::url() const {
    return std::string(where_.mode == NetMode::tcp ? "tcp" : "rfc2217") +
           "://127.0.0.1:" + std::to_string(port_);
}

void NetListener::run() {
    // s is either null, meaning no client, or the address of session, whose storage is reused for
    // each client in turn.
    Session* s = nullptr;
    Session session{reader_, where_.mode, -1, -1, {}};
    const auto end_session = [&] {
        close(session.client);
        close(session.device);
        s = nullptr;
        reader_.note("network: client left");
    };
    for (;;) {
        // poll ignores entries with a negative descriptor and leaves their revents at 0, so idle
        // session slots and an absent IPv6 socket need no special case.
        pollfd p[5] = {{wake_, POLLIN, 0},
                       {listen_, POLLIN, 0},
                       {-1, POLLIN, 0},
                       {-1, POLLIN, 0},
                       {listen6_, POLLIN, 0}};
        if (s != nullptr) {
            p[2].fd = s->client;
            p[3].fd = s->device;
        }
        if (poll(p, 5, -1) < 0) continue;
        if (p[0].revents & POLLIN) break;
        if (s != nullptr && (p[2].revents & (POLLIN | POLLHUP | POLLERR)) && !s->from_client())
            end_session();
        // s is tested again because the step above may have ended the session and closed the
        // device that p[3] still describes.
        if (s != nullptr && (p[3].revents & POLLIN) && !s->from_device()) end_session();
        // Runs after the session's own events, so a client seen leaving in this round has already
        // freed its place. If both sockets are ready and the first connection gets a session, the
        // second is refused.
        for (const pollfd& l : {p[1], p[4]}) {
            if (!(l.revents & POLLIN)) continue;
            const int c = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
            // A client that closed just before this one connected is gone,
            // even if its close has not been read yet.
            char peek;
            // MSG_PEEK leaves waiting bytes for from_client, and MSG_DONTWAIT keeps a silent
            // client from stalling the thread. Only a result of 0, the end of the stream, frees
            // the place.
            if (c >= 0 && s != nullptr && recv(s->client, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
                end_session();
            if (c >= 0 && s != nullptr) {
                send_all(c, reinterpret_cast<const uint8_t*>(refusal), strlen(refusal));
                close(c);
                reader_.note("network: refused a second client");
            } else if (c >= 0) {
                const int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                const int d = open_device(reader_.path());
                if (d < 0) {
                    close(c);
                } else {
                    session.client = c;
                    session.device = d;
                    // A fresh decoder keeps a telnet command cut off by the last client's
                    // departure from swallowing the first bytes of this one.
                    session.decoder = {};
                    s = &session;
                    reader_.note("network: client connected");
                    if (where_.mode == NetMode::rfc2217) {
                        // What ser2net says first, ECHO included, which a client refuses.
                        const uint8_t hello[] = {
                            tn::iac,     tn::will,       tn::opt_sga,     tn::iac,  tn::do_,
                            tn::opt_sga, tn::iac,        tn::will,        1,        tn::iac,
                            tn::do_,     tn::opt_binary, tn::iac,         tn::will, tn::opt_binary,
                            tn::iac,     tn::do_,        tn::opt_com_port};
                        send_all(c, hello, sizeof hello);
                    }
                }
            }
        }
    }
    if (s != nullptr) end_session();
}

} // namespace sim
