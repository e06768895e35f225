// Network ports against a scripted peer: the exact bytes of the RFC 2217
// negotiation and of a frame, answers that differ or never come, refusals,
// and a connection closed or reset in the middle of a reply.
#include "kestrel.h"
#include "net_fixture.h"
#include "port_handles.h"
#include "telnet_peer.h"
#include "url_port_fixture.h"

#include "transport.h"
#include <gtest/gtest.h>

#include <cstring>

using namespace nettest;

namespace {

class NetPeerTest : public UrlPortTest {};

} // namespace

TEST_F(NetPeerTest, Rfc2217NegotiationAndFrameExactlyOnTheWire) {
    Bytes opened, refused, framed, owed;
    ScriptedPeer peer([&](int c) {
        opened = read_some(c, 1000ms, negotiation(115200).size());
        send_bytes(c, answers(115200));
        // ECHO, which we never offered, is refused by the first call, before
        // its purge and frame (the open ends with the answers).
        framed = read_some(c, 2000ms, 3 + 17);
        refused.assign(framed.begin(), framed.begin() + std::min<size_t>(3, framed.size()));
        framed.erase(framed.begin(), framed.begin() + static_cast<long>(refused.size()));
        // The reply with a purge answer and an option request in the middle.
        send_bytes(c, {'~', '0', '0', IAC, SB, 44, 112, 1, IAC, SE, '0', '0', '0'});
        send_bytes(c, {'0', '2', IAC, DO, 24, '0', '\r'});
        owed = read_some(c, 300ms);
    });
    const int32_t port = open_url(peer.url("rfc2217"), 115200);
    ASSERT_GT(port, 0) << std::strerror(errno);
    port_handle_set_out_of_step(port, 0); // the scripted exchange is the call's own, no probe
    EXPECT_EQ(PowerOn(port), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(PortClose(port), 0);
    peer.wait();
    EXPECT_EQ(opened, negotiation(115200)); // no SET-CONTROL, nothing else
    EXPECT_EQ(refused, (Bytes{IAC, DONT, 1}));
    Bytes frame = {IAC, SB, 44, 12, 1, IAC, SE};
    const Bytes power_on = bytes("~00250027\r");
    frame.insert(frame.end(), power_on.begin(), power_on.end());
    EXPECT_EQ(framed, frame);
    EXPECT_EQ(owed, (Bytes{IAC, WONT, 24}));
}

TEST_F(NetPeerTest, ARateAnsweredDifferentlyFailsTheOpenWithEinval) {
    ScriptedPeer peer([&](int c) {
        read_some(c, 1000ms, negotiation(115200).size());
        send_bytes(c, answers(9600));
        // Stays connected, so that the open fails because of the rate and not because of a
        // hang-up.
        read_some(c, 500ms);
    });
    errno = 0;
    EXPECT_EQ(open_url(peer.url("rfc2217"), 115200), KESTREL_NO_PORT);
    EXPECT_EQ(errno, EINVAL);
}

// Some servers answer 2-3 s after their previous client left: the open waits
// 3 s for the answers, then fails.
TEST_F(NetPeerTest, NoAnswerWithin3sFailsTheOpen) {
    ScriptedPeer peer([&](int c) { read_some(c, 4500ms); });
    errno = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(open_url(peer.url("rfc2217")), KESTREL_NO_PORT);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GT(took, 2900ms);
    EXPECT_LT(took, 4500ms);
}

// A refusal is named as the server named it: EBUSY only for ser2net's "in
// use"; any other close before the open ended is ECONNABORTED.
TEST_F(NetPeerTest, ARefusalIsNamedAsTheServerNamedIt) {
    const struct {
        const char* text;
        int error;
    } cases[] = {
        {"Port already in use\r\n", EBUSY},
        {"Port's device already in use\r\n", EBUSY},
        {"Device open failure: Value or file not found\r\n", ECONNABORTED},
        {"", ECONNABORTED},
    };
    for (const char* scheme : {"tcp", "rfc2217"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(scheme) + " \"" + c.text + "\"");
            ScriptedPeer peer([&](int client) { send_bytes(client, bytes(c.text)); });
            errno = 0;
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(open_url(peer.url(scheme)), KESTREL_NO_PORT);
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms); // not the whole watch
        }
    }
}

// Half a reply, then the peer closes (EPIPE) or resets (ECONNRESET): the call
// fails at once, and so does every later one; writes raise no SIGPIPE.
TEST_F(NetPeerTest, AConnectionClosedOrResetInAReplyIsAHangUp) {
    // With the default action a SIGPIPE would end the whole test program.
    std::signal(SIGPIPE, SIG_DFL);
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        ScriptedPeer peer([&](int c) {
            // Takes the whole 10-byte frame first: closing with unread data would send a reset in
            // the "closed" case too.
            read_some(c, 2000ms, 10);
            send_bytes(c, bytes("~000"));
            if (reset) {
                // Lingering for zero seconds makes close send a reset instead of an orderly end.
                const linger abort{1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
        });
        const int32_t port = open_url(peer.url("tcp"));
        ASSERT_GT(port, 0) << std::strerror(errno);
        const auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(PowerOn(port), 1);
        // Well below the 1000 ms wait for a reply, so a timeout cannot pass for a hang-up.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
        EXPECT_EQ(errno, reset ? ECONNRESET : EPIPE) << std::strerror(errno);
        peer.wait();
        for (int i = 0; i < 3; ++i) {
            const uint8_t frame[] = {'~'};
            errno = 0;
            // The first write after an orderly close may still be accepted by the kernel, so 0 is
            // allowed here. What counts is that no signal comes and that an error is one of these
            // two.
            EXPECT_EQ(kestrel::port_write(port, frame, 1) == 0 || errno == EPIPE ||
                          errno == ECONNRESET,
                      true)
                << std::strerror(errno);
            // Time for the peer's reset to arrive before the next write.
            std::this_thread::sleep_for(20ms);
        }
        errno = 0;
        EXPECT_EQ(PowerOn(port), 1);
        EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
        EXPECT_EQ(PortClose(port), 0);
    }
}

TEST_F(NetPeerTest, ARefusedConnectionAndMalformedUrls) {
    errno = 0;
    EXPECT_EQ(open_url("tcp://127.0.0.1:" + std::to_string(free_port())), KESTREL_NO_PORT);
    EXPECT_EQ(errno, ECONNREFUSED);
    // Rate 0 is refused before any connection, in both modes, as on a serial line.
    for (const char* scheme : {"tcp", "rfc2217"}) {
        errno = 0;
        // Nobody listens on this port, so an attempt to connect would give ECONNREFUSED; EINVAL
        // shows that the rate was checked first.
        EXPECT_EQ(open_url(std::string(scheme) + "://127.0.0.1:" + std::to_string(free_port()), 0),
                  KESTREL_NO_PORT);
        EXPECT_EQ(errno, EINVAL);
    }
    // In order: no port, port 0, an unclosed bracket, a path after the port, an empty host, and a
    // port above 65535.
    for (const char* url : {"tcp://127.0.0.1", "rfc2217://127.0.0.1:0", "tcp://[::1:2000",
                            "tcp://host:2000/x", "rfc2217://:2000", "tcp://127.0.0.1:99999"}) {
        SCOPED_TRACE(url);
        errno = 0;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(open_url(url), KESTREL_NO_PORT);
        EXPECT_EQ(errno, EINVAL);
        // Leaves no room for a slow name lookup or a connection attempt.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
    }
}

// The 100 ms gap counts data only: telnet commands every 30 ms after part of
// a reply do not keep the read going. No reply at all ends after 1000 ms.
TEST_F(NetPeerTest, TheGapAndTheWaitHoldOnTheDataStream) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "part of a reply, then telnet commands" : "no reply");
        ScriptedPeer peer([&](int c) {
            read_some(c, 1000ms, negotiation(9600).size());
            send_bytes(c, answers(9600));
            read_some(c, 2000ms, 7 + 10); // the purge and the frame
            if (!answer) {
                read_some(c, 1500ms);
                return;
            }
            send_bytes(c, bytes("~00"));
            for (int i = 0; i < 12; ++i) {
                std::this_thread::sleep_for(30ms);
                send_bytes(c, {IAC, 241}); // NOP
            }
        });
        const int32_t port = open_url(peer.url("rfc2217"));
        ASSERT_GT(port, 0) << std::strerror(errno);
        port_handle_set_out_of_step(port, 0); // the scripted exchange is the call's own
        errno = 0;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(PowerOn(port), answer ? 3 : 1);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(errno, answer ? EPROTO : ETIMEDOUT) << std::strerror(errno);
        if (answer) {
            EXPECT_GT(took, 80ms);
            EXPECT_LT(took, 300ms);
        } else {
            EXPECT_GT(took, 900ms);
            EXPECT_LT(took, 1500ms);
        }
        PortClose(port);
    }
}

// A telnet command cut between two reads is finished by the next one: the
// decoder lives in the handle, not in one call. Here the escape of a 0xFF
// data byte (IAC IAC) is cut after its first IAC.
TEST_F(NetPeerTest, ATelnetCommandCutBetweenTwoReadsIsFinishedByTheNext) {
    ScriptedPeer peer([&](int c) {
        read_some(c, 1000ms, negotiation(9600).size());
        send_bytes(c, answers(9600));
        read_some(c, 2000ms, 7 + 1); // the purge and the byte that says the open is over
        send_bytes(c, {'A', 'B', IAC});
        std::this_thread::sleep_for(300ms); // past the first read's 100 ms gap
        send_bytes(c, {IAC, 'C', 'D'});
        read_some(c, 1500ms);
    });
    const int32_t port = open_url(peer.url("rfc2217"));
    ASSERT_GT(port, 0) << strerrorname_np(errno);
    kestrel::Line line;
    ASSERT_EQ(kestrel::port_line(port, &line), 0);
    const uint8_t start = '?';
    ASSERT_EQ(kestrel::line_write(line, &start, 1), 0) << strerrorname_np(errno);
    Bytes first(10), second(10);
    uint32_t got = 0;
    ASSERT_EQ(kestrel::line_read(line, first.data(), 10, &got), 0) << strerrorname_np(errno);
    first.resize(got);
    ASSERT_EQ(kestrel::line_read(line, second.data(), 10, &got), 0) << strerrorname_np(errno);
    second.resize(got);
    EXPECT_EQ(first, bytes("AB"));
    EXPECT_EQ(second, (Bytes{0xFF, 'C', 'D'}));
    EXPECT_EQ(PortClose(port), 0);
    peer.wait();
}
