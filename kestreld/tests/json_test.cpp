// The JSON face: the version first, the readers, subscriptions and the
// watch's events, and a client that sends garbage dropped with one error line
// while the others go on.
#include "daemon_fixture.h"

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <poll.h>

namespace {

using nlohmann::json;

// A JSON-lines client of the daemon.
class JsonClient {
  public:
    // A failed connection is only recorded, since a fatal gtest assertion cannot be used in a
    // constructor; a test asks connected() when it matters.
    explicit JsonClient(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed and one byte is held back, so the path stays terminated; a longer
        // one would be cut.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~JsonClient() { close(fd_); }
    bool connected() const { return connected_; }
    void send_text(const std::string& text) {
        // MSG_NOSIGNAL turns a send to a daemon that has hung up into an error instead of a
        // SIGPIPE that ends the test program. A failed assertion leaves this method only, and the
        // calling test runs on.
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // The next line (without its newline); "" at the end or after timeout.
    std::string line(std::chrono::milliseconds timeout = 5000ms) {
        // One deadline covers the whole call, so a line that trickles in piece by piece cannot
        // stretch the wait.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the socket is read, because one recv may bring several
            // lines; waiting first could time out with a complete line already here.
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // A negative timeout would make poll wait forever, so the time left is checked first.
            if (left.count() <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char b[4096];
            const ssize_t k = recv(fd_, b, sizeof b, 0);
            // The end of the stream and a read error both count as closed. A timeout returns "" as
            // well but leaves closed_ alone, which is how closed() tells them apart.
            if (k <= 0) {
                closed_ = true;
                return "";
            }
            buffer_.append(b, static_cast<size_t>(k));
        }
    }
    json object(std::chrono::milliseconds timeout = 5000ms) {
        const std::string l = line(timeout);
        // Null means no line came. A line that is not JSON gives a discarded value instead,
        // without an exception from the parser, and is_null() is false for it.
        return l.empty() ? json() : json::parse(l, nullptr, false);
    }
    // The next event of this kind (others skipped); null after timeout.
    json event(const std::string& what, std::chrono::milliseconds timeout = 5000ms) {
        // Skipped lines use up the same time, so a stream of other events cannot keep this waiting
        // past the timeout.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            const json j = object(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (j.is_null()) break;
            if (j.value("class", "") == "event" && j.value("event", "") == what) return j;
        }
        return json();
    }
    // Reads at most one line, for up to 2 s, to notice the hang-up. Take the expected replies
    // first: a line still buffered would be returned without a look at the socket, and the answer
    // would be false.
    bool closed() {
        line(2000ms);
        return closed_;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// A daemon started from a configuration file with the watch on, polling at 40 ms so that events
// come quickly. KESTREL_COM1 names the reader without ?shared, so PortOpen(0) in these tests holds
// it.
class JsonFaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        via.with_model([](sim::ReaderModel& m) { m.rf = true; });
        socket_path = dir.path() + "/kestreld.sock";
        const std::string config = dir.path() + "/kestreld.conf";
        std::ofstream(config) << "socket = \"" << socket_path << "\"\n"
                              << "[reader.door]\ndevice = \"" << via.path() << "\"\n"
                              << "watch = \"h4100\"\ninterval_ms = 40\n";
        daemon = std::make_unique<Daemon>(std::vector<std::string>{"--config", config});
        ASSERT_TRUE(wait_for_socket(socket_path)) << "kestreld did not come up";
        setenv("KESTREL_SOCKET", socket_path.c_str(), 1);
        setenv("KESTREL_COM1", "kestreld:door", 1);
    }
    void TearDown() override {
        // The daemon ends before the virtual reader and the folder with its socket are destroyed.
        daemon.reset();
        unsetenv("KESTREL_SOCKET");
        unsetenv("KESTREL_COM1");
    }

    sim::VirtualReader via;
    TempDir dir;
    std::string socket_path;
    std::unique_ptr<Daemon> daemon;
};

TEST_F(JsonFaceTest, VersionFirstThenTheReaders) {
    JsonClient c(socket_path);
    ASSERT_TRUE(c.connected());
    // The request goes out before anything is read, yet the version must still be the first line
    // back.
    c.send_text("{\"class\":\"readers\"}\n");
    const json version = c.object();
    EXPECT_EQ(version.value("class", ""), "version");
    EXPECT_EQ(version.value("protocol", 0), 1);
    const json readers = c.object();
    ASSERT_EQ(readers.value("class", ""), "readers");
    ASSERT_EQ(readers["readers"].size(), 1u);
    EXPECT_EQ(readers["readers"][0]["name"], "door");
    EXPECT_EQ(readers["readers"][0]["device"], via.path());
    // The configuration gives no baud, so this is the default.
    EXPECT_EQ(readers["readers"][0]["baud"], 9600);
    EXPECT_EQ(readers["readers"][0]["watch"], "h4100");
    EXPECT_EQ(readers["readers"][0]["held"], false);
}

TEST_F(JsonFaceTest, GarbageGetsOneErrorLineAndADropWhileOthersGoOn) {
    // Held open through the whole test: reads on it show that dropping a JSON client does not
    // disturb a library client.
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GE(port, 0) << std::strerror(errno);
    // It has no newline, so the daemon must give up on the length alone and not wait for the line
    // to end.
    const std::string long_line(5000, 'x');
    // Four ways to be wrong: not JSON, JSON that is not an object, a class that is not a string,
    // and a line that is too long.
    for (const std::string& bad : {std::string("garbage\n"), std::string("[1,2]\n"),
                                   std::string("{\"class\":7}\n"), long_line}) {
        SCOPED_TRACE(bad.substr(0, 20));
        JsonClient c(socket_path);
        c.send_text(bad);
        EXPECT_EQ(c.object().value("class", ""), "version");
        EXPECT_EQ(c.object().value("class", ""), "error");
        EXPECT_TRUE(c.closed());
        uint8_t data[4];
        EXPECT_EQ(rd_h4150_block(port, 5, data), 0) << "the library's client goes on";
    }
    {
        JsonClient flood(socket_path);
        std::string lines;
        // Each request is valid; sending 300 at once, before reading a reply, is what gets this
        // client dropped.
        for (int i = 0; i < 300; ++i)
            lines += "{\"class\":\"readers\"}\n";
        flood.send_text(lines);
        std::string last;
        // How many replies come before the error is left open, so the loop keeps just the last
        // line. It stops on "", which closed() then has to confirm as a hang-up.
        for (std::string l = flood.line(); !l.empty(); l = flood.line(2000ms))
            last = l;
        EXPECT_EQ(json::parse(last, nullptr, false).value("class", ""), "error") << last;
        EXPECT_TRUE(flood.closed());
    }
    JsonClient c(socket_path);
    // Well-formed JSON with an unknown class costs an error but not the connection. The first
    // version below is the greeting, the second the answer to this line's second request.
    c.send_text("{\"class\":\"nonsense\"}\n{\"class\":\"version\"}\n");
    EXPECT_EQ(c.object().value("class", ""), "version");
    EXPECT_EQ(c.object().value("class", ""), "error") << "an unknown class is an error";
    EXPECT_EQ(c.object().value("class", ""), "version") << "and the client stays";
    PortClose(port);
}

TEST_F(JsonFaceTest, SubscribersGetArrivalsAndDeparturesAsKestrelctlWatchPrintsThem) {
    // Its unread lines must not hold up the events that c waits for.
    JsonClient quiet(socket_path); // subscribes and never reads
    quiet.send_text("{\"class\":\"watch\"}\n");
    JsonClient c(socket_path);
    c.send_text("{\"class\":\"watch\",\"readers\":[\"door\"]}\n");
    EXPECT_EQ(c.object().value("class", ""), "version");
    const json ack = c.object();
    EXPECT_EQ(ack.value("class", ""), "watch");
    EXPECT_EQ(ack.value("enable", false), true);
    const json first = c.event("arrived");
    ASSERT_FALSE(first.is_null()) << "the tag in the field";
    EXPECT_EQ(first.value("reader", ""), "door");
    const std::string tag = first.value("data", "");
    // Four bytes of tag data as hex, two digits each, as in DEADBEEF below.
    EXPECT_EQ(tag.size(), 8u);
    EXPECT_FALSE(first.value("time", "").empty());

    via.with_model([](sim::ReaderModel& m) { m.empty_field(); });
    // The departure must name the tag that arrived, since by now the field is empty.
    const json left = c.event("left");
    ASSERT_FALSE(left.is_null());
    EXPECT_EQ(left.value("data", ""), tag);
    via.with_model([](sim::ReaderModel& m) { m.place_h4100({0xDE, 0xAD, 0xBE, 0xEF}); });
    const json arrived = c.event("arrived");
    ASSERT_FALSE(arrived.is_null());
    EXPECT_EQ(arrived.value("data", ""), "DEADBEEF");
}

TEST_F(JsonFaceTest, AnAdministratorReleasesAHeldReader) {
    const int32_t held = PortOpen(0, 9600);
    ASSERT_GE(held, 0) << std::strerror(errno);
    JsonClient admin(socket_path);
    admin.send_text("{\"class\":\"release\",\"reader\":\"door\"}\n");
    EXPECT_EQ(admin.object().value("class", ""), "version");
    const json released = admin.object();
    EXPECT_EQ(released.value("class", ""), "release");
    // The fallback is the opposite of what is expected, so a reply without the field fails; the
    // second release below uses true for the same reason.
    EXPECT_EQ(released.value("released", false), true);
    uint8_t data[4];
    // The holder learns of the release at its next call. Its port still has to be closed, and then
    // the reader can be opened again.
    EXPECT_EQ(rd_h4150_block(held, 5, data), 1);
    EXPECT_EQ(errno, EPIPE) << "the holder was hung up on";
    PortClose(held);
    admin.send_text("{\"class\":\"release\",\"reader\":\"door\"}\n");
    EXPECT_EQ(admin.object().value("released", true), false) << "nobody holds it now";
    const int32_t next = PortOpen(0, 9600);
    EXPECT_GE(next, 0);
    PortClose(next);
}

TEST_F(JsonFaceTest, AHeldReaderIsNotPolled) {
    JsonClient c(socket_path);
    c.send_text("{\"class\":\"watch\"}\n");
    ASSERT_FALSE(c.event("arrived").is_null());
    const int32_t port = PortOpen(0, 9600);
    ASSERT_GE(port, 0) << std::strerror(errno);
    // At 40 ms between polls this leaves time for one already begun. The record is cleared after
    // it, so the frames counted below belong to the hold alone.
    std::this_thread::sleep_for(100ms); // a poll under way when the hold began ends
    via.clear_record();
    // About ten poll intervals, enough for a watch that went on polling to show itself.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(via.frames().size(), 0u) << "the watch polled a held reader";
    PortClose(port);
    // Without this the test would also pass if the watch had stopped for good.
    EXPECT_TRUE(via.wait_frames(1, 2000ms)) << "and polls again once it is free";
}

} // namespace
