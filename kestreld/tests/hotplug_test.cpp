// A reader that goes away gives lost to subscribers and fails the calls; the
// daemon opens its device again every second and says back, and the same
// clients go on. The device is a symbolic link, as a /dev/serial/by-id path
// is, and comes back pointing at another pty.
#include "daemon_fixture.h"

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <poll.h>

namespace {

using nlohmann::json;

// The next event line of the daemon on fd (null after timeout).
json next_event(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            const json j = json::parse(buffer.substr(0, nl), nullptr, false);
            buffer.erase(0, nl + 1);
            if (j.is_object() && j.value("class", "") == "event") return j;
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return json();
        char b[4096];
        const ssize_t k = recv(fd, b, sizeof b, 0);
        if (k <= 0) return json();
        buffer.append(b, static_cast<size_t>(k));
    }
}

void point(const std::string& link, const std::string& target) {
    const std::string fresh = link + ".new";
    unlink(fresh.c_str());
    ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), link.c_str()), 0);
}

TEST(Hotplug, LostThenBackOnTheSamePathAndTheClientsGoOn) {
    TempDir dir;
    auto reader = std::make_unique<sim::VirtualReader>();
    reader->with_model([](sim::ReaderModel& m) { m.rf = true; });
    const std::string link = dir.path() + "/by-id-door";
    point(link, reader->path());
    const std::string socket_path = dir.path() + "/kestreld.sock";
    const std::string config = dir.path() + "/kestreld.conf";
    std::ofstream(config) << "socket = \"" << socket_path << "\"\n[reader.door]\ndevice = \""
                          << link << "\"\nwatch = \"h4100\"\ninterval_ms = 40\n";
    Daemon daemon({"--config", config});
    ASSERT_TRUE(wait_for_socket(socket_path));
    setenv("KESTREL_SOCKET", socket_path.c_str(), 1);
    setenv("KESTREL_COM2", "kestreld:door?shared", 1);

    const int sub = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(sub, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::string watch = "{\"class\":\"watch\"}\n";
    ASSERT_EQ(send(sub, watch.data(), watch.size(), MSG_NOSIGNAL), ssize_t(watch.size()));
    std::string buffer;
    EXPECT_EQ(next_event(sub, buffer, 5000ms).value("event", ""), "arrived");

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
    close(sub);
    unsetenv("KESTREL_SOCKET");
    unsetenv("KESTREL_COM2");
}

} // namespace
