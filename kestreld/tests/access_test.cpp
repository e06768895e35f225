// Who reaches the daemon: the socket's folder made 0750 and the socket 0660,
// both with the configured group; and the daemon's own check of each client
// (SO_PEERCRED, SO_PEERGROUPS), which holds also when the socket is looser.
#include "daemon_fixture.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>

namespace {

// A group other than ours, or 0 when the machine has none.
gid_t another_group() {
    setgrent();
    gid_t found = 0;
    while (const group* g = getgrent())
        if (g->gr_gid != 0 && g->gr_gid != getegid()) {
            found = g->gr_gid;
            break;
        }
    endgrent();
    return found;
}

std::string group_name(gid_t gid) {
    const group* g = getgrgid(gid);
    return g != nullptr ? g->gr_name : "";
}

class Access : public ::testing::Test {
  protected:
    // The daemon with this group in its file, its socket in a folder it makes.
    void start(const std::string& group) {
        socket_path = dir.path() + "/run/kestreld.sock";
        const std::string file = dir.path() + "/kestreld.conf";
        std::ofstream(file) << "socket = \"" << socket_path << "\"\ngroup = \"" << group
                            << "\"\n[reader.door]\ndevice = \"" << reader.path() << "\"\n";
        daemon = std::make_unique<Daemon>(
            std::vector<std::string>{"--config", file, "--foreground"}, dir.path() + "/stderr");
        ASSERT_TRUE(wait_for_socket(socket_path)) << contents(dir.path() + "/stderr");
    }

    sim::VirtualReader reader;
    TempDir dir;
    std::string socket_path;
    std::unique_ptr<Daemon> daemon;
};

TEST_F(Access, TheFolderIs0750AndTheSocket0660WithTheGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another group";
    const gid_t group = another_group();
    if (group == 0) GTEST_SKIP() << "no group here besides root's and ours";
    start(group_name(group));
    struct stat folder {};
    struct stat socket {};
    ASSERT_EQ(stat((dir.path() + "/run").c_str(), &folder), 0);
    ASSERT_EQ(stat(socket_path.c_str(), &socket), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0750u);
    EXPECT_EQ(folder.st_gid, group);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 07777, 0660u);
    EXPECT_EQ(socket.st_gid, group);
}

TEST_F(Access, AGroupThatDoesNotExistGivesTheDaemonsOwnWithAMessage) {
    start("kestrel-test-no-such-group");
    struct stat socket {};
    ASSERT_EQ(stat(socket_path.c_str(), &socket), 0);
    EXPECT_EQ(socket.st_gid, getegid());
    EXPECT_EQ(socket.st_mode & 07777, 0660u);
    EXPECT_NE(contents(dir.path() + "/stderr")
                  .find("kestreld: no group kestrel-test-no-such-group: the socket is for the "
                        "daemon's own group"),
              std::string::npos);
}

// What a client as uid 65534 with these groups gets: the open's errno (0:
// it opened) and the JSON face's first two lines.
struct Outcome {
    int open_errno;
    std::string json;
};

Outcome as_nobody(const std::string& socket_path, gid_t primary, std::vector<gid_t> groups) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    const pid_t child = in_child([&] {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(primary) != 0 ||
            setuid(65534) != 0)
            return 20;
        setenv("KESTREL_SOCKET", socket_path.c_str(), 1);
        setenv("KESTREL_COM1", "kestreld:door?shared", 1);
        errno = 0;
        const int32_t port = PortOpen(0, 9600);
        const int opened = port == KESTREL_NO_PORT ? (errno != 0 ? errno : -1) : 0;
        if (port != KESTREL_NO_PORT) PortClose(port);
        std::string text = std::to_string(opened) + "\n";
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            const std::string request = "{\"class\":\"readers\"}\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
                char b[4096];
                ssize_t k = 0;
                pollfd p{fd, POLLIN, 0};
                // The version and one answer, or the end.
                const size_t start = text.size();
                while (std::count(text.begin() + static_cast<long>(start), text.end(), '\n') < 2 &&
                       poll(&p, 1, 5000) > 0 && (k = recv(fd, b, sizeof b, 0)) > 0)
                    text.append(b, static_cast<size_t>(k));
            }
        }
        close(fd);
        if (write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 21;
        return 0;
    });
    close(out[1]);
    std::string text;
    char b[8192];
    ssize_t k = 0;
    while ((k = read(out[0], b, sizeof b)) > 0)
        text.append(b, static_cast<size_t>(k));
    close(out[0]);
    if (exit_status(child) != 0) return {-2, ""};
    const size_t nl = text.find('\n');
    if (nl == std::string::npos) return {-3, ""};
    return {std::stoi(text.substr(0, nl)), text.substr(nl + 1)};
}

TEST_F(Access, OnlyRootTheDaemonsUserAndTheGroupGetInThoughTheSocketIsLooser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    const gid_t group = another_group();
    if (group == 0 || group == 65534) GTEST_SKIP() << "no group here to give the socket";
    start(group_name(group));
    // A socket left open to all: the daemon's own check is what stands.
    ASSERT_EQ(chmod((dir.path() + "/run").c_str(), 0755), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    struct Case {
        const char* what;
        gid_t primary;
        std::vector<gid_t> groups;
        bool in;
    };
    const Case cases[] = {
        {"outside the group", 65534, {}, false},
        {"the group as primary", group, {}, true},
        {"the group as a supplementary one (SO_PEERGROUPS)", 65534, {65534, group}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = as_nobody(socket_path, c.primary, c.groups);
        if (c.in) {
            EXPECT_EQ(o.open_errno, 0);
            EXPECT_NE(o.json.find("\"class\":\"readers\""), std::string::npos) << o.json;
        } else {
            EXPECT_EQ(o.open_errno, EACCES);
            EXPECT_NE(o.json.find("{\"class\":\"error\",\"message\":\"not allowed"),
                      std::string::npos)
                << o.json;
            EXPECT_EQ(o.json.find("\"readers\":"), std::string::npos) << o.json;
        }
    }
    EXPECT_NE(contents(dir.path() + "/stderr").find("kestreld: uid 65534 pid "), std::string::npos);
}

} // namespace
