// Network handles as serial ones: a second open of a port this process has
// open is refused (-13, EWOULDBLOCK, as a second serial open), whatever COM
// number names it, and fills no handle; a connection that is gone keeps the
// errno it went with on every later call.
#include "kestrel.h"
#include "net_fixture.h"
#include "pty_peer.h"
#include "transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

using namespace nettest;

namespace {

// A raw server on 127.0.0.1 that takes every client and keeps it until the end.
class ManyClients {
  public:
    ManyClients() {
        listen_ = listen_loopback(&port_);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                const std::lock_guard<std::mutex> hold(lock_);
                clients_.push_back(c);
            }
        });
    }
    ~ManyClients() {
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
        for (int c : clients_)
            close(c);
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    size_t clients() {
        const std::lock_guard<std::mutex> hold(lock_);
        return clients_.size();
    }

  private:
    int listen_ = -1;
    unsigned port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<int> clients_;
};

class NetHandles : public ::testing::Test {
  protected:
    void TearDown() override {
        unsetenv("KESTREL_COM1");
        unsetenv("KESTREL_COM2");
        unsetenv("KESTREL_COM3");
    }
};

} // namespace

TEST_F(NetHandles, ASecondOpenOfAnOpenNetworkPortIsRefusedAsOnASerialLine) {
    ManyClients server;
    setenv("KESTREL_COM1", server.url().c_str(), 1);
    setenv("KESTREL_COM2", server.url().c_str(), 1);
    const int32_t first = PortOpen(0, 9600);
    ASSERT_GT(first, 0) << std::strerror(errno);
    // More refusals than the handle table has room for: none takes a handle.
    for (int i = 0; i < 2 * KESTREL_PORT_COUNT; ++i) {
        SCOPED_TRACE(i);
        errno = 0;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(PortOpen(static_cast<uint32_t>(i % 2), 9600), KESTREL_NO_PORT);
        EXPECT_EQ(errno, EWOULDBLOCK) << std::strerror(errno);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms); // refused before the watch
    }
    // The same as a serial line's second open gives.
    PtyPeer pty;
    setenv("KESTREL_LOCK_DIR", "", 1);
    setenv("KESTREL_COM3", pty.path().c_str(), 1);
    const int32_t serial = PortOpen(2, 9600);
    ASSERT_GT(serial, 0) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(PortOpen(2, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(PortClose(serial), 0);
    unsetenv("KESTREL_LOCK_DIR");

    EXPECT_EQ(PortClose(first), 0);
    const int32_t again = PortOpen(1, 9600);
    EXPECT_GT(again, 0) << std::strerror(errno);
    EXPECT_EQ(PortClose(again), 0);
}

// After a reset every call gives ECONNRESET, after a close EPIPE: the cause
// the connection went with, not what the dead socket says later.
TEST_F(NetHandles, AGoneConnectionKeepsItsErrno) {
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        ScriptedPeer peer([&](int c) {
            read_some(c, 2500ms, 10);
            if (reset) {
                const linger abort{1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
        });
        setenv("KESTREL_COM1", peer.url("tcp").c_str(), 1);
        const int32_t port = PortOpen(0, 9600);
        ASSERT_GT(port, 0) << std::strerror(errno);
        EXPECT_EQ(PowerOn(port), 1);
        peer.wait();
        const int want = reset ? ECONNRESET : EPIPE;
        EXPECT_EQ(errno, want) << std::strerror(errno);
        for (int i = 0; i < 3; ++i) {
            errno = 0;
            EXPECT_EQ(PowerOn(port), 1);
            EXPECT_EQ(errno, want) << std::strerror(errno);
            const uint8_t frame[] = {'~'};
            errno = 0;
            EXPECT_EQ(kestrel::port_write(port, frame, 1), 1);
            EXPECT_EQ(errno, want) << std::strerror(errno);
        }
        EXPECT_EQ(PortClose(port), 0);
    }
}
