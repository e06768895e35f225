// SIGHUP reads the file again: a bad file changes nothing; a reader removed
// or changed hangs up on its clients (their next call: EPIPE) and its
// subscribers get lost (a changed one then back); an added one opens; the
// readers left as they were keep their clients.
#include "daemon_fixture.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

// Runs a real daemon on a configuration file that the test rewrites between signals, and watches
// each reload from the client's side. The fixture starts simulated readers and the daemon, then
// points the library's COM variables at its socket. Each step calls write, then reload, then uses
// port handles and a subscriber opened earlier, which is how hang-ups and surviving clients show.
// Since kill returns before the daemon has acted, a line in its stderr log marks the moment when
// checks may begin.
class Reload : public ::testing::Test {
  protected:
    void SetUp() override {
        for (sim::VirtualReader* r : {&a, &b, &c, &d})
            r->with_model([](sim::ReaderModel& m) { m.rf = true; });
        socket_path = dir.path() + "/kestreld.sock";
        file = dir.path() + "/kestreld.conf";
        log = dir.path() + "/stderr";
        // Only door and gate exist at first; yard has its COM variable already but no reader until
        // a later reload.
        write({{"door", a.path()}, {"gate", b.path()}});
        daemon = std::make_unique<Daemon>(std::vector<std::string>{"--config", file}, log);
        ASSERT_TRUE(wait_for_socket(socket_path));
        setenv("KESTREL_SOCKET", socket_path.c_str(), 1);
        setenv("KESTREL_COM1", "kestreld:door", 1);
        setenv("KESTREL_COM2", "kestreld:gate?shared", 1);
        setenv("KESTREL_COM3", "kestreld:yard?shared", 1);
    }
    void TearDown() override {
        daemon.reset();
        for (const char* name : {"KESTREL_SOCKET", "KESTREL_COM1", "KESTREL_COM2", "KESTREL_COM3"})
            unsetenv(name);
    }
    // Opening the stream truncates the file, so a reader left out of the list is a reader removed.
    // The stream closes on return, so the text is on file before any signal goes out.
    void write(const std::vector<std::pair<std::string, std::string>>& readers) {
        std::ofstream out(file);
        out << "socket = \"" << socket_path << "\"\n";
        for (const auto& [name, device] : readers)
            out << "[reader." << name << "]\ndevice = \"" << device << "\"\n";
    }
    // The caller passes text that this reload alone should log, such as the new device's path. A
    // failed wait ends only this helper, not the test.
    void reload(const std::string& until) {
        kill(daemon->pid(), SIGHUP);
        ASSERT_TRUE(appears(log, until)) << contents(log);
    }

    // Members are destroyed in reverse order: the daemon goes before the directory and the readers
    // it uses.
    sim::VirtualReader a, b, c, d;
    TempDir dir;
    std::string socket_path, file, log;
    std::unique_ptr<Daemon> daemon;
};

TEST_F(Reload, ReadersAddedRemovedAndChangedABadFileChangesNothing) {
    // Subscribed before the first reload: the first event read below must be gate's loss, so one
    // caused by the bad file would show up there.
    const int sub = subscribe(socket_path);
    ASSERT_GE(sub, 0);
    std::string events;
    const int32_t door = PortOpen(0, 9600);
    const int32_t gate = PortOpen(1, 9600);
    ASSERT_GE(door, 0) << std::strerror(errno);
    ASSERT_GE(gate, 0) << std::strerror(errno);
    uint8_t data[4];
    ASSERT_EQ(rd_h4150_block(door, 5, data), 0);
    ASSERT_EQ(rd_h4150_block(gate, 5, data), 0);

    // The temporary stream closes at the end of this statement. The bad key stands on the second
    // line, hence the ":2:" expected in the message.
    std::ofstream(file) << "[reader.door]\ndevise = \"/x\"\n";
    reload("kestreld: SIGHUP: " + file +
           ":2: unknown key devise in reader.door; the configuration stays as it was\n");
    EXPECT_EQ(rd_h4150_block(door, 5, data), 0) << "the old readers stay in force";
    EXPECT_EQ(rd_h4150_block(gate, 5, data), 0);

    // gate removed, yard added, door as it was.
    write({{"door", a.path()}, {"yard", c.path()}});
    reload("kestreld: SIGHUP: reader yard: " + c.path());
    EXPECT_EQ(rd_h4150_block(door, 5, data), 0) << "an unchanged reader keeps its holder";
    EXPECT_EQ(rd_h4150_block(gate, 5, data), 1);
    EXPECT_EQ(errno, EPIPE) << "a removed reader hangs up on its clients";
    const nlohmann::json lost = next_event(sub, events, 5000ms);
    EXPECT_EQ(lost.value("event", ""), "lost");
    EXPECT_EQ(lost.value("reader", ""), "gate");
    EXPECT_EQ(lost.value("errno", ""), "ENODEV");
    PortClose(gate);
    // The daemon still answers, but the name is no longer in its configuration: ENOENT, not a
    // failed connection.
    EXPECT_EQ(PortOpen(1, 9600), KESTREL_NO_PORT);
    EXPECT_EQ(errno, ENOENT);
    const int32_t yard = PortOpen(2, 9600);
    ASSERT_GE(yard, 0) << std::strerror(errno);
    EXPECT_EQ(rd_h4150_block(yard, 5, data), 0);

    // door moved to another device.
    write({{"door", d.path()}, {"yard", c.path()}});
    reload("kestreld: SIGHUP: reader door: " + d.path());
    EXPECT_EQ(rd_h4150_block(door, 5, data), 1);
    EXPECT_EQ(errno, EPIPE) << "a changed reader hangs up on its holder";
    PortClose(door);
    EXPECT_EQ(next_event(sub, events, 5000ms).value("event", ""), "lost");
    const nlohmann::json back = next_event(sub, events, 5000ms);
    EXPECT_EQ(back.value("event", ""), "back");
    EXPECT_EQ(back.value("device", ""), d.path());
    // Counted before the open, so frames the device saw during the reload do not pass for this
    // call's.
    const size_t before = d.frames().size();
    const int32_t again = PortOpen(0, 9600);
    ASSERT_GE(again, 0) << std::strerror(errno);
    EXPECT_EQ(rd_h4150_block(again, 5, data), 0);
    EXPECT_GT(d.frames().size(), before) << "the call went to the new device";
    EXPECT_EQ(rd_h4150_block(yard, 5, data), 0) << "an unchanged reader keeps its clients";
    PortClose(again);
    PortClose(yard);
    close(sub);
    EXPECT_EQ(daemon->stop(), 0);
}

} // namespace
