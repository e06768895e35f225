// The library speaks only to a daemon it trusts: the socket's peer must be
// root or the owner of the socket file, checked before anything is sent.
#include "daemon_fixture.h"

#include <cerrno>
#include <poll.h>
#include <sys/stat.h>

namespace {

TEST(PeerCheck, AnotherUsersListenerGetsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir.path() + "/impostor.sock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // A listener as nobody; the socket file then handed to yet another user,
    // so that the peer is neither root nor the file's owner.
    const pid_t impostor = in_child([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 20;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 21;
        if (listen(fd, 4) != 0) return 22;
        if (write(ready[1], "y", 1) != 1) return 23;
        const int client = accept(fd, nullptr, nullptr);
        if (client < 0) return 24;
        char byte = 0;
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 2000) > 0 && read(client, &byte, 1) > 0) return 1; // it sent something
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(chown(path.c_str(), 65533, 65533), 0);
    setenv("KESTREL_SOCKET", path.c_str(), 1);
    setenv("KESTREL_COM1", "kestreld:door", 1);
    EXPECT_EQ(PortOpen(0, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(exit_status(impostor), 0) << "the library sent bytes to an untrusted peer";
    unsetenv("KESTREL_SOCKET");
    unsetenv("KESTREL_COM1");
    close(ready[0]);
    close(ready[1]);
}

} // namespace
