/*
 * Times a word read through a ser2net server in front of a virtual reader: by the library, by
 * pyserial and by bare sockets, over raw and RFC 2217 connections. measure_network runs five
 * rounds of all variants in turn and returns the median of each. Every variant connects anew,
 * warms up, times its exchanges and disconnects, and a pause must follow before the next client,
 * because all share one device. A variant that fails gives NaN for that round; without ser2net
 * nothing is measured and only the reason is returned.
 */
#include "network_bench.h"

#include "kestrel.h"
#include "net_fixture.h"
#include "telnet.h"
#include "virtual_reader.h"

#include <algorithm>
#include <netinet/tcp.h>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace tn = kestrel::telnet;

constexpr int words_per_round = 2000;
constexpr int rounds = 5;
const std::string frame = "~002202058B\r";
const std::string reply = "~00000805FA45C5F5\r";

// Takes a copy, so sorting leaves the caller's order alone. Of five values it picks the third; an
// empty list gives NaN.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

int connect_loopback(unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Turns Nagle's algorithm off, so a short frame is sent at once and does not wait for an
    // earlier acknowledgement.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A bare client: the frame (after a purge when asked) and the 18 reply data
// bytes, telnet taken out when telnet; TCP_QUICKACK after each read when asked.
struct Bare {
    // Borrowed: whoever connected also closes it.
    int fd;
    bool telnet;
    bool quickack;

    bool exchange(bool purge) {
        std::string out;
        // The purge goes out in the same send as the frame, so it costs no extra call.
        if (purge) {
            uint8_t cmd[8];
            const uint8_t what = tn::purge_receive;
            const size_t n = tn::com_port_command(tn::cpo_purge_data, &what, 1, cmd);
            out.assign(reinterpret_cast<char*>(cmd), n);
        }
        out += frame;
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return false;
        std::string got;
        // Lives across the reads of one exchange, so a telnet sequence split between two of them
        // is still taken out.
        tn::Decoder d;
        while (got.size() < reply.size()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) return false;
            uint8_t buf[64];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            // Linux does not keep this option set for good, so it is renewed after every read.
            if (quickack) {
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            }
            for (ssize_t i = 0; i < n; ++i) {
                uint8_t b = buf[i];
                // On a raw connection the decoder is not called and each byte is taken as it is.
                if (!telnet || d.feed(buf[i], &b) == tn::Event::data) got += static_cast<char>(b);
            }
        }
        return got == reply;
    }
};

// Seconds per call of f over count calls (NaN when one failed).
template <class F> double per_call(F f, int count) {
    // A tenth of the count (200 of 2000) runs untimed, with its results ignored.
    for (int i = 0; i < count / 10; ++i)
        f(); // warm-up
    const auto t0 = Clock::now();
    bool ok = true;
    for (int i = 0; i < count; ++i)
        ok = f() && ok;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count() / count;
    return ok ? s : NAN;
}

// ser2net needs a moment between one client and the next on one device.
void between_clients() {
    std::this_thread::sleep_for(60ms);
}

} // namespace

NetworkCosts measure_network(const std::function<bool(int)>& read_word,
                             const std::function<double(const std::string&, int)>& pyserial) {
    NetworkCosts c;
    if (!nettest::have_ser2net()) {
        c.skipped = std::string("no ") + nettest::ser2net_program;
        return c;
    }
    sim::VirtualReader reader;
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    // Declared after the reader, so it is destroyed first and the device outlives the server that
    // uses it.
    nettest::Ser2net server(reader.path());
    const std::string raw = "tcp://127.0.0.1:" + std::to_string(server.raw);
    const std::string rfc2217 = "rfc2217://127.0.0.1:" + std::to_string(server.rfc2217);
    // The same server port as raw, so pyserial and the library are compared over the same path.
    const std::string socket_url = "socket://127.0.0.1:" + std::to_string(server.raw);

    const auto ours = [&](const std::string& url) -> double {
        setenv("KESTREL_COM8", url.c_str(), 1);
        const int32_t port = PortOpen(7, 9600);
        if (port < 0) return NAN;
        const double s = per_call([&] { return read_word(port); }, words_per_round);
        PortClose(port);
        between_clients();
        return s;
    };
    const auto bare = [&](unsigned port, bool telnet, bool quickack, bool purge) -> double {
        const int fd = connect_loopback(port);
        if (fd < 0) return NAN;
        if (telnet) { // the settings as the library makes them, then quiet
            const uint8_t hello[] = {255, 251, 0,   255, 253, 0,   255, 251,
                                     3,   255, 253, 3,   255, 251, 44};
            (void)!send(fd, hello, sizeof hello, MSG_NOSIGNAL);
        }
        // Takes in what the server sends on connecting, which would otherwise be read as part of
        // the first reply.
        nettest::read_some(fd, 100ms);
        Bare b{fd, telnet, quickack};
        const double s = per_call([&] { return b.exchange(purge); }, words_per_round);
        close(fd);
        between_clients();
        return s;
    };

    std::vector<double> r, f, p, bf, bp, bq, bd;
    // Taking turns within a round spreads any drift of the machine over all variants.
    for (int i = 0; i < rounds; ++i) {
        r.push_back(ours(raw));
        p.push_back(pyserial(socket_url, words_per_round));
        // The pyserial callback does not pause by itself, unlike the two lambdas above.
        between_clients();
        f.push_back(ours(rfc2217));
        bf.push_back(bare(server.rfc2217, true, true, false));
        bp.push_back(bare(server.rfc2217, true, true, true));
        bq.push_back(bare(server.raw, false, true, false));
        bd.push_back(bare(server.raw, false, false, false));
    }
    // The server ends with this function, so the name must not go on pointing at it.
    unsetenv("KESTREL_COM8");
    c.raw = median(r);
    c.pyserial_socket = median(p);
    c.rfc2217 = median(f);
    c.bare_frame = median(bf);
    c.bare_purge_and_frame = median(bp);
    c.bare_quickack = median(bq);
    c.bare_delayed_ack = median(bd);
    return c;
}

} // namespace bench
