#include "net_session.h"

#include "line_rate.h"
#include "virtual_reader.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace sim {
namespace tn = kestrel::telnet;
namespace {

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

// A rate that has a code of its own is set by that code, so that tcgetattr
// (and stty) read it back; BOTHER, which only TCGETS2 shows, is left for the
// rest. glibc's cfsetspeed takes the codes' own values as well (15 is
// B38400): those numbers are no rate of a code and go the BOTHER way.
int set_rate(int fd, uint32_t rate) {
    const bool looks_like_a_code = rate <= 15 || (rate >= 4097 && rate <= 4111);
    termios t{};
    if (!looks_like_a_code && tcgetattr(fd, &t) == 0 && cfsetspeed(&t, rate) == 0) {
        t.c_cflag &= ~static_cast<tcflag_t>(CIBAUD); // input follows, not a BOTHER left over
        return tcsetattr(fd, TCSANOW, &t);
    }
    return sim_set_line_rate(fd, rate);
}

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// What ser2net says first, ECHO included, which a client refuses.
const uint8_t hello[] = {tn::iac,     tn::will,       tn::opt_sga,     tn::iac,  tn::do_,
                         tn::opt_sga, tn::iac,        tn::will,        1,        tn::iac,
                         tn::do_,     tn::opt_binary, tn::iac,         tn::will, tn::opt_binary,
                         tn::iac,     tn::do_,        tn::opt_com_port};

} // namespace

NetSession::NetSession(VirtualReader& reader, NetMode mode, int client, int device)
    : mode_(mode), client_(client), device_(device), notes_(reader) {
    if (mode_ == NetMode::rfc2217) to_client(hello, sizeof hello);
}

NetSession::~NetSession() {
    notes_.flush();
    close(client_);
    close(device_);
}

short NetSession::client_events() const {
    short e = for_device_.size() < device_queue_limit ? POLLIN : 0;
    if (!for_client_.empty()) e |= POLLOUT;
    return e;
}

short NetSession::device_events() const {
    // Always read: a reply the line holds back would stop the reader itself.
    return static_cast<short>(POLLIN | (for_device_.empty() ? 0 : POLLOUT));
}

bool NetSession::client_gone() const {
    // A reset counts at once, even with bytes of its still unread.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(client_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        info.tcpi_state == TCP_CLOSE)
        return true;
    char peek;
    return recv(client_, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool NetSession::end(const std::string& why) {
    if (ended_.empty()) ended_ = why;
    return false;
}

void NetSession::to_client(const uint8_t* bytes, size_t n) {
    if (!ended_.empty()) return;
    for_client_.append(reinterpret_cast<const char*>(bytes), n);
    flush_client();
}

void NetSession::to_device(const uint8_t* bytes, size_t n) {
    if (!ended_.empty()) return;
    for_device_.append(reinterpret_cast<const char*>(bytes), n);
    flush_device();
}

bool NetSession::flush_client() {
    while (!for_client_.empty()) {
        const ssize_t k =
            send(client_, for_client_.data(), for_client_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) break;
        if (k <= 0) return end("network: client left");
        for_client_.erase(0, static_cast<size_t>(k));
    }
    if (for_client_.size() <= client_queue_limit) return true;
    // It does not read: what the pty holds for it in both directions goes
    // with it, so that the reader is not held up writing replies nobody takes
    // and the next client finds little of its backlog.
    tcflush(device_, TCIOFLUSH);
    const linger reset{1, 0};
    setsockopt(client_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return end("network: client dropped: it does not read (" + std::to_string(for_client_.size()) +
               " bytes waiting for it)");
}

bool NetSession::flush_device() {
    while (!for_device_.empty()) {
        const ssize_t k = write(device_, for_device_.data(), for_device_.size());
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno == EAGAIN) break;
        if (k <= 0) return end("network: the line hung up; client dropped");
        for_device_.erase(0, static_cast<size_t>(k));
    }
    return true;
}

bool NetSession::on_client(short revents) {
    if ((revents & POLLOUT) && !flush_client()) return false;
    if (!ended_.empty()) return false;
    if (revents & POLLIN && for_device_.size() < device_queue_limit) {
        uint8_t buf[4096];
        const ssize_t n = recv(client_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return end("network: client left");
        from_client(buf, static_cast<size_t>(n));
    } else if (revents & (POLLHUP | POLLERR)) {
        return end("network: client left");
    }
    return ended_.empty();
}

bool NetSession::on_device(short revents) {
    if ((revents & POLLOUT) && !flush_device()) return false;
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return ended_.empty();
    uint8_t buf[2048];
    const ssize_t n = read(device_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return ended_.empty();
    if (n <= 0) return end("network: the line hung up; client dropped");
    if (mode_ == NetMode::tcp) {
        to_client(buf, static_cast<size_t>(n));
    } else {
        uint8_t out[sizeof buf * 2];
        to_client(out, tn::escape(buf, static_cast<size_t>(n), out));
    }
    return ended_.empty();
}

void NetSession::from_client(const uint8_t* bytes, size_t n) {
    if (mode_ == NetMode::tcp) {
        to_device(bytes, n);
        return;
    }
    std::string data;
    for (size_t i = 0; i < n && ended_.empty(); ++i) {
        uint8_t b = 0;
        switch (decoder_.feed(bytes[i], &b)) {
        case tn::Event::data:
            data += static_cast<char>(b);
            break;
        case tn::Event::option:
            notes_.note(std::string("rfc2217: client ") + verb_name(decoder_.verb) + " " +
                        option_name(decoder_.option));
            break;
        case tn::Event::subneg:
            // The data before a command reaches the line before the command acts.
            to_device(reinterpret_cast<const uint8_t*>(data.data()), data.size());
            data.clear();
            subnegotiation(decoder_.subneg, decoder_.subneg_len);
            break;
        case tn::Event::none:
            break;
        }
    }
    to_device(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

void NetSession::answer(uint8_t code, const uint8_t* value, size_t n) {
    uint8_t out[32];
    to_client(out,
              tn::com_port_command(static_cast<uint8_t>(tn::cpo_server + code), value, n, out));
}

void NetSession::subnegotiation(const uint8_t* sb, size_t n) {
    if (n < 2 || sb[0] != tn::opt_com_port) return;
    const uint8_t code = sb[1];
    const uint8_t* value = sb + 2;
    const size_t len = n - 2;
    if (code == tn::cpo_set_baudrate && len == 4) {
        const uint32_t asked = be32(value);
        // Where the pty cannot take it (TCSETS2 missing under qemu-user),
        // the rate asked is answered: a pty has no wire to pace.
        unsigned now = asked;
        if (asked != 0 && set_rate(device_, asked) != 0)
            notes_.note("rfc2217: rate " + std::to_string(asked) +
                        " not set on the pty: " + std::strerror(errno));
        else if (sim_line_rate(device_, &now) != 0)
            now = asked;
        notes_.note("rfc2217: rate " + std::to_string(now));
        const uint8_t out[4] = {static_cast<uint8_t>(now >> 24), static_cast<uint8_t>(now >> 16),
                                static_cast<uint8_t>(now >> 8), static_cast<uint8_t>(now)};
        answer(code, out, 4);
    } else if ((code == tn::cpo_set_datasize || code == tn::cpo_set_parity ||
                code == tn::cpo_set_stopsize) &&
               len == 1) {
        static const char* const names[] = {"", "", "data bits", "parity", "stop bits"};
        notes_.note(std::string("rfc2217: ") + names[code] + " " + std::to_string(value[0]));
        answer(code, value, 1);
    } else if (code == tn::cpo_purge_data && len == 1) {
        if (value[0] == tn::purge_receive || value[0] == 3) tcflush(device_, TCIFLUSH);
        notes_.note("rfc2217: purge " + std::string(value[0] == 1   ? "receive"
                                                    : value[0] == 2 ? "transmit"
                                                                    : "both"));
        answer(code, value, 1);
    } else {
        // SET-CONTROL and the rest: not answered, as ser2net on a pty.
        notes_.note("rfc2217: command " + std::to_string(code) + " not answered");
    }
}

} // namespace sim
