// The port layer's network half. tcp:// is a raw TCP stream; rfc2217:// is
// the same inside telnet framing (0xFF doubled), with the rate and 8N1 sent
// as COM-PORT-OPTION subnegotiations at open. Reads and writes keep the serial
// line's rules (the 1000 ms wait, the 100 ms gap, the write limit) over
// non-blocking sockets; a server's refusal is EBUSY, and a connection that
// goes away fails the call as a hang-up does.
#include "transport_net.h"

#include "frame_layout.h"
#include "kestrel.h"
#include "net_socket.h"
#include "read_deadlines.h"
#include "telnet.h"

#include <errno.h>
#include <string.h>

namespace kestrel {
namespace {

using net::Socket;

// What a network handle keeps in its state between calls, byte for byte: a
// telnet command cut between two calls is finished by the next, and a
// connection that is gone stays gone with the same errno.
struct NetState {
    telnet::Decoder decoder;
    int lost;
};
static_assert(sizeof(NetState) <= KESTREL_PORT_STATE_SIZE);

constexpr size_t chunk = 256;
constexpr int rest_of_command_ms = 100; // a telnet command cut by a discard
constexpr size_t discard_limit = 64 * 1024;

int remaining(int64_t deadline) {
    const int64_t left = deadline - net::now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// What a failed recv or send means for the call: the connection is gone, or
// something else failed. recv's 0 (the peer closed) is EPIPE.
int errno_of(long rc) {
    switch (rc) {
    case 0:
    case -EPIPE:
        return EPIPE;
    case -ECONNRESET:
    case -ECONNABORTED:
    case -ETIMEDOUT: // keep-alive or unacknowledged data gave up
    case -EHOSTUNREACH:
    case -ENETUNREACH:
    case -ENETDOWN:
        return ECONNRESET;
    default:
        return static_cast<int>(-rc);
    }
}

bool gone(long rc) {
    const int e = errno_of(rc);
    return e == EPIPE || e == ECONNRESET;
}

// 0 when all n bytes went out by the deadline, else errno.
int send_all(Socket s, const uint8_t* bytes, size_t n, int64_t deadline) {
    size_t sent = 0;
    while (sent < n) {
        const long k = net::send_some(s, bytes + sent, n - sent);
        if (k > 0) {
            sent += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && k != -EAGAIN && k != -EINTR) return errno_of(k);
        const int wait = remaining(deadline);
        if (wait == 0) return ETIMEDOUT;
        const int rc = net::wait_for(s, true, wait);
        if (rc < 0 && rc != -EINTR) return -rc;
    }
    return 0;
}

// The refusals owed for the server's option requests: whole commands only,
// so that a half-sent one never runs into the next frame. A server that does
// not read leaves no room; then they are dropped (it reads none of them
// anyway), and a flood of requests cannot stretch the call past deadline.
void send_owed(Socket s, const uint8_t* owed, size_t n, int64_t deadline) {
    const long k = net::send_some(s, owed, n);
    if (k <= 0 || static_cast<size_t>(k) == n) return;
    const size_t whole = (static_cast<size_t>(k) + 2) / 3 * 3; // the command begun
    send_all(s, owed + k, whole - static_cast<size_t>(k), deadline);
}

// The subnegotiations a caller wants to see (the answers at open).
struct Answers {
    bool seen[5] = {}; // by com port code 1..4
    uint8_t value[5][4] = {};

    void take(const uint8_t* sb, size_t n) {
        if (n < 3 || sb[0] != telnet::opt_com_port) return;
        const unsigned code = sb[1] - telnet::cpo_server;
        if (sb[1] < telnet::cpo_server || code < 1 || code > 4) return;
        seen[code] = true;
        memcpy(value[code], sb + 2, n - 2 < 4 ? n - 2 : 4);
    }
    bool all() const { return seen[1] && seen[2] && seen[3] && seen[4]; }
};

// One receive of at most cap data bytes into dest. The telnet stream is read
// in no larger piece than that: its data is never shorter than the bytes on
// the wire, so nothing past this reply is taken. Returns the data bytes, or
// -EAGAIN (nothing there), or a failed recv (0 closed, -errno).
struct Link {
    Socket s;
    PortKind kind;
    telnet::Decoder decoder;
    Answers* answers = nullptr;
    bool got_any = false;           // the last pull received bytes (data or not)
    size_t wire = 0;                // bytes received by the last pull (data or not)
    int64_t owed_by = 0;            // the refusals we owe wait for room until then
    int lost = 0;                   // EPIPE or ECONNRESET once the connection is gone
    unsigned char* state = nullptr; // where decoder and lost are kept between calls

    // The handle's link, as the last call left it.
    explicit Link(const Line& line) : s(line.os), kind(line.kind), state(line.state) {
        if (state == nullptr) return;
        NetState kept;
        memcpy(&kept, state, sizeof kept);
        decoder = kept.decoder;
        lost = kept.lost;
    }
    Link(Socket socket, PortKind k) : s(socket), kind(k) {}
    ~Link() {
        if (state != nullptr) save(state);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void save(unsigned char* to) const {
        const NetState kept{decoder, lost};
        memcpy(to, &kept, sizeof kept);
    }

    // The time the operation may take, for the refusals owed meanwhile.
    void until(int64_t deadline) { owed_by = deadline; }

    // The errno of a failed recv or send (0 closed, -errno), the same one on
    // every call once the connection is gone: the first cause seen.
    int failed(long rc) {
        if (lost == 0 && gone(rc)) lost = errno_of(rc);
        return gone(rc) ? lost : errno_of(rc);
    }

    long pull(uint8_t* dest, size_t cap) {
        got_any = false;
        wire = 0;
        if (cap > chunk) cap = chunk;
        if (kind == PortKind::tcp) {
            const long k = net::recv_some(s, dest, cap);
            if (k == 0) return -EPIPE;
            got_any = k > 0;
            wire = k > 0 ? static_cast<size_t>(k) : 0;
            return k;
        }
        uint8_t in[chunk];
        const long k = net::recv_some(s, in, cap);
        if (k == 0) return -EPIPE;
        if (k < 0) return k;
        got_any = true;
        wire = static_cast<size_t>(k);
        uint8_t owed[chunk / 2 * 3];
        size_t owed_n = 0;
        long data = 0;
        for (long i = 0; i < k; ++i) {
            uint8_t byte = 0;
            switch (decoder.feed(in[i], &byte)) {
            case telnet::Event::data:
                dest[data++] = byte;
                break;
            case telnet::Event::option:
                owed_n += telnet::answer(decoder.verb, decoder.option, owed + owed_n);
                break;
            case telnet::Event::subneg:
                if (answers != nullptr) answers->take(decoder.subneg, decoder.subneg_len);
                break;
            case telnet::Event::none:
                break;
            }
        }
        if (owed_n > 0) send_owed(s, owed, owed_n, owed_by);
        return data;
    }
};

// Drops what has come, and the rest of a telnet command cut in two, for at
// most rest_of_command_ms whatever the bytes are: data or telnet commands
// without end (a flood, an IAC SB that never closes) leave the rest to the
// read, whose own wait ends the call. 0, or the errno of the failure.
int drop_input(Link& link) {
    const int64_t deadline = net::now_ms() + rest_of_command_ms;
    link.until(deadline);
    uint8_t sink[chunk];
    size_t dropped = 0;
    for (;;) {
        const long k = link.pull(sink, sizeof sink);
        if (k == -EAGAIN && link.decoder.idle()) return 0;
        if (k < 0 && k != -EAGAIN && k != -EINTR) return link.failed(k);
        dropped += link.wire;
        const int wait = remaining(deadline);
        if (wait == 0 || dropped > discard_limit) return 0; // the frame goes anyway
        if (k == -EAGAIN && net::wait_for(link.s, false, wait) == 0) return 0;
    }
}

// How a server that takes a client named what it did at open: the words a
// refusing ser2net sends before it closes ("Port already in use", "Port's
// device already in use"), kept as they come.
struct Greeting {
    char text[64] = {};
    size_t n = 0;

    void take(const uint8_t* data, long k) {
        for (long i = 0; i < k && n + 1 < sizeof text; ++i)
            text[n++] = static_cast<char>(data[i] == 0 ? ' ' : data[i]);
    }
    bool in_use() const { return strstr(text, "already in use") != nullptr; }

    // What a close before the open ended means: EBUSY where the server said
    // that the port is in use, ECONNABORTED for any other close (a device the
    // server cannot open, a listener that closes at once: a reset too, as a
    // close with our settings unread gives).
    int closed() const { return in_use() ? EBUSY : ECONNABORTED; }
};

// Waits until deadline for the server's answers to our settings, dropping
// data meanwhile; telnet commands without end do not stretch it.
int await_answers(Link& link, Answers& answers, Greeting& greeting, int64_t deadline) {
    link.answers = &answers;
    link.until(deadline);
    int rc = 0;
    while (rc == 0 && !answers.all()) {
        const int wait = remaining(deadline);
        if (wait == 0) {
            rc = ETIMEDOUT;
            break;
        }
        uint8_t data[chunk];
        const long k = link.pull(data, sizeof data);
        if (k >= 0) {
            greeting.take(data, k);
            if (greeting.in_use()) rc = EBUSY;
            continue;
        }
        if (gone(k)) {
            rc = greeting.closed();
        } else if (k != -EAGAIN && k != -EINTR) {
            rc = errno_of(k);
        } else {
            const int w = net::wait_for(link.s, false, wait);
            if (w < 0 && w != -EINTR) rc = -w;
        }
    }
    link.answers = nullptr;
    return rc;
}

// Drops data until nothing has come for quiet_ms (and no telnet command is
// half-way), at most limit_ms. 0 quiet, ENOMSG never quiet, or the failure's
// errno. With a greeting, a refusal ends it as Greeting::closed names it.
int drain(Link& link, int quiet_ms, int limit_ms, Greeting* greeting, uint32_t* dropped) {
    const int64_t deadline = net::now_ms() + limit_ms;
    link.until(deadline);
    *dropped = 0;
    for (;;) {
        const int wait = remaining(deadline);
        if (wait == 0) return ENOMSG;
        const int rc = net::wait_for(link.s, false, wait < quiet_ms ? wait : quiet_ms);
        if (rc < 0 && rc != -EINTR) return -rc;
        if (rc == 0 && wait >= quiet_ms && link.decoder.idle()) return 0;
        if (rc == 0) continue;
        uint8_t data[chunk];
        const long k = link.pull(data, sizeof data);
        if (k >= 0) {
            *dropped += static_cast<uint32_t>(k);
            if (greeting == nullptr) continue;
            greeting->take(data, k);
            if (greeting->in_use()) return EBUSY;
            continue;
        }
        if (k == -EAGAIN || k == -EINTR) continue;
        if (greeting != nullptr && gone(k)) return greeting->closed();
        return link.failed(k);
    }
}

void put_be32(uint32_t v, uint8_t out[4]) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// BINARY and SGA both ways, COM-PORT-OPTION from us, then the line: the rate,
// 8 data bits, no parity, one stop bit. Never SET-CONTROL: a pty behind
// ser2net does not answer it, and the handshake lines stay as they are.
int negotiate(Link& link, uint32_t rate, Greeting& greeting) {
    using namespace telnet;
    const int64_t deadline = net::now_ms() + net_answer_ms;
    uint8_t out[chunk];
    size_t n = 0;
    const uint8_t options[][2] = {{will, opt_binary},
                                  {do_, opt_binary},
                                  {will, opt_sga},
                                  {do_, opt_sga},
                                  {will, opt_com_port}};
    for (const auto& o : options) {
        out[n++] = iac;
        out[n++] = o[0];
        out[n++] = o[1];
    }
    uint8_t be_rate[4];
    put_be32(rate, be_rate);
    const uint8_t size = 8, parity = parity_none, stop = stop_one;
    n += com_port_command(cpo_set_baudrate, be_rate, 4, out + n);
    n += com_port_command(cpo_set_datasize, &size, 1, out + n);
    n += com_port_command(cpo_set_parity, &parity, 1, out + n);
    n += com_port_command(cpo_set_stopsize, &stop, 1, out + n);
    // A fresh socket has room for these few bytes: the send only fails when
    // the server is gone already.
    const int sent = send_all(link.s, out, n, deadline);
    if (sent != 0) return sent == EPIPE || sent == ECONNRESET ? greeting.closed() : sent;

    Answers answers;
    const int rc = await_answers(link, answers, greeting, deadline);
    if (rc != 0) return rc;
    if (memcmp(answers.value[1], be_rate, 4) != 0 || answers.value[2][0] != size ||
        answers.value[3][0] != parity || answers.value[4][0] != stop)
        return EINVAL;
    return 0;
}

} // namespace

namespace {

// A port of this process talks to that address and port already: a second
// open is refused before a byte is sent, as a serial line's second open is
// (it would change the first one's rate, or join its conversation).
bool open_here(Socket s) {
    for (int i = 0; i < KESTREL_PORT_COUNT; ++i) {
        port_entry e{};
        if (port_handle_at(i, &e) != 0 || static_cast<PortKind>(e.kind) == PortKind::serial)
            continue;
        if (net::same_peer(e.os, s)) return true;
    }
    return false;
}

int connect_and_settle(const PortUrl& url, uint32_t rate, Socket* out,
                       unsigned char state[KESTREL_PORT_STATE_SIZE]) {
    // Rate 0 is a query in the com port option and a hang-up on a serial
    // line: refused in both modes, as on a serial line.
    if (rate == 0) return EINVAL;
    int rc = net::start();
    if (rc != 0) return rc;
    Socket s = -1;
    rc = net::connect_to(url.host, url.service, net_connect_ms, &s);
    if (rc == 0 && open_here(s)) {
        net::close_socket(s);
        rc = EWOULDBLOCK;
    } else if (rc == 0) {
        Link link(s, url.kind);
        Greeting greeting;
        uint32_t dropped = 0;
        if (url.kind == PortKind::rfc2217) {
            // The answers come after a round trip, behind any refusal. What
            // ser2net still holds for an earlier client comes after them: the
            // first call's probe leaves it behind, so the open does not wait.
            rc = negotiate(link, rate, greeting);
        } else {
            // Raw mode has no answer to wait for: a refusal (or the reply an
            // earlier client left) comes within a round trip, however long a
            // relay makes it, or not at all.
            rc = drain(link, net_refusal_ms, net_refusal_ms, &greeting, &dropped);
        }
        if (rc == ENOMSG) rc = 0;
        if (rc != 0) net::close_socket(s);
        link.save(state);
    }
    if (rc != 0) {
        net::stop();
        return rc;
    }
    *out = s;
    return 0;
}

} // namespace

int net_open(const PortUrl& url, uint32_t rate, intptr_t* os,
             unsigned char state[KESTREL_PORT_STATE_SIZE]) {
    const int rc = connect_and_settle(url, rate, os, state);
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}

int net_close(const Line& line) {
    const int rc = net::close_socket(line.os);
    net::stop();
    if (rc == 0) return 0;
    errno = rc;
    return -1;
}

uint8_t net_discard(const Line& line) {
    Link link(line);
    const int rc = link.lost != 0 ? link.lost : drop_input(link);
    if (rc == 0) return 0;
    errno = rc;
    return 1;
}

uint8_t net_drain(const Line& line, int quiet_ms, int limit_ms, uint32_t* dropped) {
    Link link(line);
    const int rc = link.lost != 0 ? link.lost : drain(link, quiet_ms, limit_ms, nullptr, dropped);
    if (rc == 0) return 0;
    errno = rc;
    return 1;
}

uint8_t net_write(const Line& line, const uint8_t* bytes, uint32_t count) {
    const Socket s = line.os;
    const int64_t deadline =
        net::now_ms() + write_total_ms + static_cast<int64_t>(write_per_byte_ms) * count;
    Link link(line);
    int rc = link.lost;
    if (rc != 0) {
        // gone already: nothing is sent
    } else if (line.kind == PortKind::tcp) {
        rc = send_all(s, bytes, count, deadline);
    } else {
        // Purge and frame in one write; longer data goes on in pieces.
        uint8_t out[chunk + 8];
        const uint8_t what = telnet::purge_receive;
        size_t n = telnet::com_port_command(telnet::cpo_purge_data, &what, 1, out);
        uint32_t done = 0;
        while (rc == 0 && (done < count || n > 0)) {
            const uint32_t piece = count - done < chunk / 2 ? count - done : chunk / 2;
            n += telnet::escape(bytes + done, piece, out + n);
            done += piece;
            rc = send_all(s, out, n, deadline);
            n = 0;
        }
    }
    if (rc == 0) return 0;
    errno = rc == EPIPE || rc == ECONNRESET ? link.failed(-rc) : rc;
    return 1;
}

uint8_t net_take_waiting(const Line& line, uint32_t* counted) {
    Link link(line);
    if (link.lost != 0) {
        errno = link.lost;
        return 1;
    }
    // Bounded by time and wire bytes as the discard is: a flood of telnet
    // commands carries no data and would otherwise keep this going.
    const int64_t deadline = net::now_ms() + rest_of_command_ms;
    link.until(deadline);
    uint8_t data[chunk];
    for (size_t taken = 0; taken < discard_limit && remaining(deadline) > 0;) {
        const long k = link.pull(data, sizeof data);
        if (k == -EAGAIN) return 0;
        if (k == -EINTR) continue;
        if (k < 0) {
            errno = link.failed(k);
            return 1;
        }
        *counted += not_filler(data, static_cast<uint32_t>(k));
        taken += link.wire;
    }
    return 0;
}

uint8_t net_read(const Line& line, uint8_t* buffer, uint32_t count, int wait_ms, bool whole,
                 uint32_t* got) {
    ReadDeadlines deadlines(net::now_ms(), wait_ms, read_interval_ms);
    *got = 0;
    const Socket s = line.os;
    Link link(line);
    link.until(net::now_ms() + read_wait_ms);
    if (link.lost != 0) {
        errno = link.lost;
        return 3;
    }
    while (*got < count) {
        uint8_t over = 0;
        const int wait = deadlines.next_wait(net::now_ms(), *got, &over);
        if (wait < 0) return over;
        const long k = link.pull(buffer + *got, count - *got);
        if (link.got_any) net::ack_now(s);
        if (k > 0) {
            *got += static_cast<uint32_t>(k);
            if (whole && whole_frame(buffer, *got)) return 0;
            deadlines.bytes_came(net::now_ms());
            continue;
        }
        if (k == 0) continue; // telnet only
        if (k != -EAGAIN && k != -EINTR) {
            errno = link.failed(k);
            return gone(k) ? 3 : 2;
        }
        const int rc = net::wait_for(s, false, wait);
        if (rc < 0 && rc != -EINTR) {
            errno = -rc;
            return 5;
        }
    }
    return 0;
}

} // namespace kestrel
