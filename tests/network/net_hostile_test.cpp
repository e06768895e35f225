// Hostile servers: telnet commands without end, an option flood at open from a
// server that does not read, a refusal behind a slow relay, a server slow to
// answer. Every wait ends within its limit, with its errno.
#include "kestrel.h"
#include "net_fixture.h"
#include "port_handles.h"
#include "telnet_peer.h"
#include "url_port_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

using namespace nettest;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t NOP = 241;
const Bytes power_on_reply = bytes("~00000020\r");

class NetHostileTest : public UrlPortTest {};

// Sends bytes for `lasting` or until the client leaves, as fast as the
// client takes them; never reads.
void flood(int c, const Bytes& unit, std::chrono::milliseconds lasting, int pause_ms = 0) {
    Bytes block;
    while (block.size() < 4096 / unit.size() * unit.size())
        block.insert(block.end(), unit.begin(), unit.end());
    const auto end = Clock::now() + lasting;
    while (Clock::now() < end) {
        pollfd p{c, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        if (p.revents & (POLLERR | POLLHUP)) return;
        const Bytes& out = pause_ms > 0 ? unit : block;
        if (send(c, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN)
            return;
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
}

} // namespace

// After a clean exchange the server sends telnet commands without end: IAC
// NOP as fast as we read, or an IAC SB that never closes, a byte at a time.
// The next call's discard gives up on them and its read ends after its
// 1000 ms wait (ETIMEDOUT); the one after finds a line that never goes quiet
// (ENOMSG). Neither waits for the server to stop.
TEST_F(NetHostileTest, TelnetCommandsWithoutEndNeverStretchACall) {
    const struct {
        const char* what;
        Bytes start, unit;
        int pause_ms;
    } cases[] = {
        {"IAC NOP flood", {}, {IAC, NOP}, 0},
        {"IAC SB never closed", {IAC, SB, 44, 107}, {'x'}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> flooding{false};
        ScriptedPeer peer([&](int client) {
            read_some(client, 1000ms, negotiation(9600).size());
            send_bytes(client, answers(9600));
            read_some(client, 2000ms, 7 + 10); // the purge and the first frame
            send_bytes(client, power_on_reply);
            std::this_thread::sleep_for(300ms); // the first call's listen after its reply
            flooding = true;
            send_bytes(client, c.start);
            flood(client, c.unit, 6000ms, c.pause_ms);
        });
        const int32_t port = open_url(peer.url("rfc2217"));
        ASSERT_GT(port, 0) << std::strerror(errno);
        port_handle_set_out_of_step(port, 0); // the scripted exchange is the call's own, no probe
        ASSERT_EQ(PowerOn(port), 0);
        std::this_thread::sleep_for(400ms);
        for (int call = 0; call < 2; ++call) {
            errno = 0;
            const auto t0 = Clock::now();
            EXPECT_EQ(PowerOn(port), 1);
            const auto took = Clock::now() - t0;
            // The second call's probe gets no reply among the flood either.
            EXPECT_EQ(errno, ETIMEDOUT) << std::strerror(errno);
            EXPECT_LT(took, 2500ms);
        }
        EXPECT_TRUE(flooding);
        EXPECT_EQ(PortClose(port), 0);
    }
}

// An IAC WILL flood at open from a server that never reads: the refusals we
// owe find no room, the answers never come, and the open ends after its 3 s
// with ETIMEDOUT.
TEST_F(NetHostileTest, AnOptionFloodAtOpenEndsWithTheAnswerWait) {
    ScriptedPeer peer([&](int client) { flood(client, {IAC, WILL, 99}, 6000ms); });
    errno = 0;
    const auto t0 = Clock::now();
    EXPECT_EQ(open_url(peer.url("rfc2217")), KESTREL_NO_PORT);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(errno, ETIMEDOUT) << std::strerror(errno);
    EXPECT_GT(took, 2900ms);
    EXPECT_LT(took, 4500ms);
}

// A server slow to answer (pyserial's, after its previous client left) is
// still answered within the open's 3 s.
TEST_F(NetHostileTest, AnswersAfterTwoAndAHalfSecondsAreWaitedFor) {
    ScriptedPeer peer([&](int client) {
        read_some(client, 1000ms, negotiation(9600).size());
        std::this_thread::sleep_for(2500ms);
        send_bytes(client, answers(9600));
        read_some(client, 2000ms, 7 + 10);
        send_bytes(client, power_on_reply);
        read_some(client, 500ms);
    });
    const int32_t port = open_url(peer.url("rfc2217"));
    ASSERT_GT(port, 0) << std::strerror(errno);
    port_handle_set_out_of_step(port, 0); // the scripted exchange is the call's own
    EXPECT_EQ(PowerOn(port), 0);
    EXPECT_EQ(PortClose(port), 0);
}

// A relay that adds 80 ms each way in front of a refusing server: the refusal
// comes after the connect has long succeeded, and is still seen at open.
TEST_F(NetHostileTest, ARefusalBehindASlowRelayIsEbusyAtOpen) {
    for (const char* scheme : {"tcp", "rfc2217"}) {
        SCOPED_TRACE(scheme);
        ScriptedPeer server([&](int c) {
            send_bytes(c, bytes("Port already in use\r\n"));
            std::this_thread::sleep_for(50ms);
        });
        const std::string upstream = server.url("tcp");
        const unsigned server_port =
            static_cast<unsigned>(std::stoul(upstream.substr(upstream.rfind(':') + 1)));
        ScriptedPeer relay([&](int client) {
            std::this_thread::sleep_for(80ms); // the connect's way there
            const int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(server_port));
            if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                const Bytes text = read_some(up, 500ms);
                std::this_thread::sleep_for(80ms); // and the way back
                send_bytes(client, text);
            }
            close(up);
            read_some(client, 200ms);
        });
        errno = 0;
        EXPECT_EQ(open_url(relay.url(scheme)), KESTREL_NO_PORT);
        EXPECT_EQ(errno, EBUSY) << std::strerror(errno);
    }
}

// Zones are taken as the resolver takes them: an interface without that
// link-local address has no route there, an interface that does not exist is
// a name that does not resolve. Both at once, never the 3 s connect.
TEST_F(NetHostileTest, ALinkLocalAddressWithAZoneIsTriedAndNamed) {
    const std::string port = std::to_string(free_port());
    const struct {
        std::string url;
        std::vector<int> errors;
    } cases[] = {
        {"tcp://[fe80::1%lo]:" + port, {ENETUNREACH, EHOSTUNREACH, EADDRNOTAVAIL, EAFNOSUPPORT}},
        {"tcp://[fe80::1%no-such-interface]:" + port, {ENXIO}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        errno = 0;
        const auto t0 = Clock::now();
        EXPECT_EQ(open_url(c.url), KESTREL_NO_PORT);
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), errno), c.errors.end())
            << std::strerror(errno);
        EXPECT_LT(Clock::now() - t0, 1000ms);
    }
}
