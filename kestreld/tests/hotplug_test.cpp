// A reader that goes away gives lost to subscribers and fails the calls; the
// daemon opens its device again every second and says back, and the same
// clients go on. The device is a symbolic link, as a /dev/serial/by-id path
// is, and comes back pointing at another pty.
#include "daemon_fixture.h"
#include "net_listener.h"

#include <cerrno>
#include <fstream>
#include <poll.h>

namespace {

using nlohmann::json;

void point(const std::string& link, const std::string& target) {
    const std::string fresh = link + ".new";
    unlink(fresh.c_str());
    ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0);
}

// The daemon with one watched reader on device, a subscriber that has seen
// the tag arrive, and KESTREL_COM2 the reader shared.
class Hotplug : public ::testing::Test {
  protected:
    void start(const std::string& device) {
        const std::string socket_path = dir.path() + "/kestreld.sock";
        const std::string config = dir.path() + "/kestreld.conf";
        std::ofstream(config) << "socket = \"" << socket_path << "\"\n[reader.door]\ndevice = \""
                              << device << "\"\nwatch = \"h4100\"\ninterval_ms = 40\n";
        daemon = std::make_unique<Daemon>(std::vector<std::string>{"--config", config});
        ASSERT_TRUE(wait_for_socket(socket_path));
        setenv("KESTREL_SOCKET", socket_path.c_str(), 1);
        setenv("KESTREL_COM2", "kestreld:door?shared", 1);
        sub = subscribe(socket_path);
        ASSERT_GE(sub, 0);
        EXPECT_EQ(next_event(sub, buffer, 5000ms).value("event", ""), "arrived");
    }
    void TearDown() override {
        if (sub >= 0) close(sub);
        daemon.reset();
        unsetenv("KESTREL_SOCKET");
        unsetenv("KESTREL_COM2");
    }

    TempDir dir;
    std::unique_ptr<Daemon> daemon;
    int sub = -1;
    std::string buffer; // what the subscriber got and has not read yet
};

TEST_F(Hotplug, LostThenBackOnTheSamePathAndTheClientsGoOn) {
    auto reader = std::make_unique<sim::VirtualReader>();
    reader->with_model([](sim::ReaderModel& m) { m.rf = true; });
    const std::string link = dir.path() + "/by-id-door";
    point(link, reader->path());
    start(link);

    const int32_t port = PortOpen(1, 9600);
    ASSERT_GE(port, 0) << std::strerror(errno);
    uint8_t before[4] = {}, after[4] = {};
    ASSERT_EQ(rd_h4150_block(port, 5, before), 0);

    reader->vanish();
    const json lost = next_event(sub, buffer, 5000ms);
    EXPECT_EQ(lost.value("event", ""), "lost");
    EXPECT_EQ(lost.value("device", ""), link);
    EXPECT_FALSE(lost.value("errno", "").empty());
    EXPECT_EQ(rd_h4150_block(port, 5, after), 1);
    EXPECT_EQ(errno, ENODEV) << "a lost reader fails the calls at once";

    auto again = std::make_unique<sim::VirtualReader>();
    again->with_model([](sim::ReaderModel& m) { m.rf = true; });
    point(link, again->path());
    const json back = next_event(sub, buffer, 5000ms);
    EXPECT_EQ(back.value("event", ""), "back");
    EXPECT_EQ(back.value("device", ""), link);
    EXPECT_EQ(next_event(sub, buffer, 5000ms).value("event", ""), "arrived");
    EXPECT_EQ(rd_h4150_block(port, 5, after), 0) << std::strerror(errno);
    EXPECT_EQ(std::memcmp(before, after, 4), 0);
    PortClose(port);
}

// A network reader (the virtual reader's own tcp:// listener) that goes away
// and comes back on the same port: lost, then back, and the client goes on.
TEST_F(Hotplug, ANetworkReaderDroppedIsLostThenBack) {
    sim::VirtualReader reader;
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    auto listener = std::make_unique<sim::NetListener>(reader, sim::ListenAt{sim::NetMode::tcp, 0});
    const unsigned port = listener->port();
    const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    start(url);
    const int32_t p = PortOpen(1, 9600);
    ASSERT_GE(p, 0) << std::strerror(errno);
    uint8_t data[4];
    ASSERT_EQ(rd_h4150_block(p, 5, data), 0);

    listener.reset(); // its connections end with it
    const json lost = next_event(sub, buffer, 10000ms);
    EXPECT_EQ(lost.value("event", ""), "lost");
    EXPECT_EQ(lost.value("device", ""), url);
    EXPECT_EQ(rd_h4150_block(p, 5, data), 1);
    EXPECT_EQ(errno, ENODEV);

    listener = std::make_unique<sim::NetListener>(reader, sim::ListenAt{sim::NetMode::tcp, port});
    EXPECT_EQ(next_event(sub, buffer, 10000ms).value("event", ""), "back");
    EXPECT_EQ(next_event(sub, buffer, 5000ms).value("event", ""), "arrived");
    EXPECT_EQ(rd_h4150_block(p, 5, data), 0) << std::strerror(errno);
    PortClose(p);
}

} // namespace
