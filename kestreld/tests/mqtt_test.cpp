// Events on a real mosquitto broker of the test's own: the retained states,
// each event at QoS 1, the will when the daemon vanishes, and a broker that
// restarts mid-run (the event of the meantime arrives after it).
#include "daemon_fixture.h"
#include "net_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>

namespace {

// An empty result means not installed, and the tests skip instead of failing.
std::string mosquitto_program() {
    for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

std::string sub_program() {
    return access("/usr/bin/mosquitto_sub", X_OK) == 0 ? "/usr/bin/mosquitto_sub" : "";
}

using nettest::free_port;

// The broker takes connections. (A bind test would also fail on the
// restarted broker's port while the old connections linger.)
bool port_answers(unsigned port) {
    // A completed connection to the loopback address is the whole test; nothing is sent, and the
    // socket is closed at once.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A child with its standard output and error to a file.
pid_t spawn(std::vector<std::string> args, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The order counts: descriptor 1 is opened on the file first and 2 is then copied from it, so
    // both share one file offset and do not overwrite each other.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    // The pointers lead into args, which is this function's own copy and outlives the spawn.
    // argv[0] must be a full path, as posix_spawn does not search PATH.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for the child to end, so the broker has let go of its listening port before another is
// started on it.
void stop(pid_t pid, int sig = SIGTERM) {
    kill(pid, sig);
    exit_status(pid);
}

TEST(Mqtt, EventsStatesWillAndABrokerThatRestarts) {
    const std::string broker = mosquitto_program(), sub = sub_program();
    if (broker.empty() || sub.empty())
        GTEST_SKIP() << "mosquitto or mosquitto_sub is not installed";
    TempDir dir;
    const unsigned port = free_port();
    const std::string broker_conf = dir.path() + "/mosquitto.conf";
    // Without persistence a restarted broker has forgotten the retained states, so an online seen
    // after the restart must have been published again.
    std::ofstream(broker_conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\n"
                               << "persistence false\n";
    // Gives up after 10 s and still returns the process id; whether the broker answers is for the
    // caller to check.
    auto start_broker = [&] {
        const pid_t pid = spawn({broker, "-c", broker_conf}, dir.path() + "/broker.log");
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!port_answers(port) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        return pid;
    };
    // -v prints the topic before the payload, which gives lines such as "site/status online". Each
    // subscriber writes to a file of its own, so a match in the second cannot be left over from
    // the first.
    auto subscribe = [&](const std::string& out) {
        const pid_t pid =
            spawn({sub, "-h", "127.0.0.1", "-p", std::to_string(port), "-v", "-t", "site/#"}, out);
        std::this_thread::sleep_for(300ms); // subscribed before anything is published
        return pid;
    };
    pid_t broker_pid = start_broker();
    ASSERT_TRUE(port_answers(port)) << "mosquitto did not come up";
    const std::string first = dir.path() + "/first.out";
    pid_t sub_pid = subscribe(first);

    sim::VirtualReader reader;
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    const std::string socket_path = dir.path() + "/kestreld.sock";
    const std::string config = dir.path() + "/kestreld.conf";
    std::ofstream(config) << "socket = \"" << socket_path << "\"\n[reader.door]\ndevice = \""
                          << reader.path() << "\"\nwatch = \"h4100\"\ninterval_ms = 40\n"
                          << "[mqtt]\nbroker = \"mqtt://127.0.0.1:" << port << "\"\n"
                          << "topic = \"site\"\nclient_id = \"kestreld-test\"\n";
    // Started after the subscriber, so the arrival, which is not among the retained states, is not
    // missed.
    Daemon daemon({"--config", config});
    ASSERT_TRUE(wait_for_socket(socket_path));
    EXPECT_TRUE(appears(first, "site/status online\n"));
    EXPECT_TRUE(appears(first, "site/door/status online\n"));
    EXPECT_TRUE(appears(first, "site/door/event {\"class\":\"event\",\"reader\":\"door\","
                               "\"event\":\"arrived\""));

    // The broker goes; a departure meanwhile waits and arrives after it.
    stop(sub_pid);
    // From here until start_broker() the daemon has nobody to publish to, and the tag leaves the
    // field in that gap.
    stop(broker_pid);
    reader.with_model([](sim::ReaderModel& m) { m.empty_field(); });
    // More than ten poll intervals of 40 ms, so the watch sees the tag gone while the broker is
    // still down.
    std::this_thread::sleep_for(500ms);
    broker_pid = start_broker();
    const std::string second = dir.path() + "/second.out";
    sub_pid = subscribe(second);
    EXPECT_TRUE(appears(second, "site/status online\n")) << "published again on reconnecting";
    EXPECT_TRUE(appears(second, "\"event\":\"left\"")) << contents(second);

    // Vanishing without a word: the will.
    kill(daemon.pid(), SIGKILL);
    // SIGKILL gave the daemon no chance to publish or disconnect, so the offline below can only be
    // the broker sending the will. This call collects the ended process and leaves the destructor
    // nothing to do.
    daemon.stop();
    EXPECT_TRUE(appears(second, "site/status offline\n"));
    stop(sub_pid);
    stop(broker_pid);
}

// A CA and a broker certificate for 127.0.0.1, made for the test.
bool make_certificates(const std::string& dir) {
    // Makes two authorities that have nothing to do with each other: ca signs the server's
    // certificate, and other-ca signs nothing, to serve as the wrong one. The && chain stops at
    // the first failure, so true means that each step worked.
    const std::string d = "'" + dir + "'";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The address goes into subjectAltName because a client that connects to an IP address looks
    // for it there, not just in the common name.
    const std::string commands =
        "cd " + d + " && openssl req -x509" + key +
        " -keyout other-ca.key -out other-ca.crt -days 1 -subj /CN=someone-else && openssl req "
        "-x509" +
        key + " -keyout ca.key -out ca.crt -days 1 -subj /CN=kestreld-test-ca && openssl req" +
        key +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in server.csr "
        "-CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 1 -extfile ext";
    const std::string log = "'" + dir + "/openssl.log'";
    // The parentheses send the output of the whole chain to the log, which the test prints when
    // this fails.
    return std::system(("(" + commands + ") >" + log + " 2>&1").c_str()) == 0;
}

TEST(Mqtt, OverTlsWithTheBrokersCertificateAuthority) {
    const std::string broker = mosquitto_program(), sub = sub_program();
    if (broker.empty() || sub.empty())
        GTEST_SKIP() << "mosquitto or mosquitto_sub is not installed";
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    TempDir dir;
    ASSERT_TRUE(make_certificates(dir.path())) << contents(dir.path() + "/openssl.log");
    const unsigned port = free_port();
    const std::string broker_conf = dir.path() + "/mosquitto.conf";
    // Started as root, mosquitto would otherwise switch to an account of its own, which could not
    // read the key in this private folder.
    std::ofstream(broker_conf) << "user root\nlistener " << port << " 127.0.0.1\n"
                               << "cafile " << dir.path() << "/ca.crt\ncertfile " << dir.path()
                               << "/server.crt\nkeyfile " << dir.path() << "/server.key\n"
                               << "allow_anonymous true\npersistence false\n";
    const pid_t broker_pid = spawn({broker, "-c", broker_conf}, dir.path() + "/broker.log");
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!port_answers(port) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(port_answers(port)) << contents(dir.path() + "/broker.log");
    const std::string out = dir.path() + "/sub.out";
    // The listener speaks TLS only, so the subscriber needs the authority too.
    const pid_t sub_pid = spawn({sub, "-h", "127.0.0.1", "-p", std::to_string(port), "--cafile",
                                 dir.path() + "/ca.crt", "-v", "-t", "site/#"},
                                out);
    std::this_thread::sleep_for(300ms);

    sim::VirtualReader reader;
    reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
    const std::string socket_path = dir.path() + "/kestreld.sock";
    const std::string config = dir.path() + "/kestreld.conf";
    // Writes the whole file anew; the authority is the one thing that differs between the two
    // runs.
    auto configure = [&](const char* ca) {
        std::ofstream(config) << "socket = \"" << socket_path << "\"\n[reader.door]\ndevice = \""
                              << reader.path() << "\"\nwatch = \"h4100\"\ninterval_ms = 40\n"
                              << "[mqtt]\nbroker = \"mqtts://127.0.0.1:" << port << "\"\n"
                              << "cafile = \"" << dir.path() << "/" << ca << "\"\n"
                              << "topic = \"site\"\n";
    };
    {
        // A broker whose certificate another authority signed gets nothing.
        configure("other-ca.crt");
        // The inner block ends this daemon before the next one starts on the same socket path and
        // reader.
        Daemon daemon({"--config", config});
        ASSERT_TRUE(wait_for_socket(socket_path));
        // A fixed wait, since nothing marks the absence of a message: the daemon is up and has had
        // 1.5 s to publish.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(contents(out), "");
    }
    configure("ca.crt");
    // The same broker and subscriber as before, with the right authority. Lines now reaching the
    // same output file also show that it was empty before because of the certificate and not
    // because of a subscriber that did not work.
    Daemon daemon({"--config", config});
    ASSERT_TRUE(wait_for_socket(socket_path));
    EXPECT_TRUE(appears(out, "site/status online\n")) << contents(dir.path() + "/broker.log");
    EXPECT_TRUE(appears(out, "\"event\":\"arrived\""));
    // Stopped by hand while the broker still runs; the destructor then finds nothing left to stop.
    daemon.stop();
    stop(sub_pid);
    stop(broker_pid);
}

} // namespace
