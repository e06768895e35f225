// kestrelctl end to end: the built program runs as a child process against a
// virtual reader on a pty, and the frames it received are checked byte for byte.
#include "fault_script.h"
#include "peer.h"
#include "run_child.h"
#include "virtual_reader.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <pty.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace kctl_test;

// Takes the list by value, so the table row it came from stays as written and only the copy gains
// the CR. The tables can then hold frames as readable text, while the comparison still covers the
// byte that ends a frame on the line. An empty list stays empty.
std::vector<std::string> with_cr(std::vector<std::string> frames) {
    for (auto& f : frames)
        f += "\r";
    return frames;
}

// Holds one virtual reader and points the child at it through the environment. A test sets faults
// or clears the record, runs kestrelctl, and then compares exit status, stdout and stderr with
// what the reader saw. The child is a separate process, so what lasts from one run to the next is
// what the reader keeps: tag words, EEPROM, field and login.
class KestrelctlTest : public ::testing::Test {
  protected:
    // The field starts on, so a test can talk to a tag without running rf on first. The reader
    // becomes COM1, the port used by runs that name none (their JSON says port 1). KESTREL_TRACE
    // is cleared because the child would inherit a value from the developer's shell, and the tests
    // compare its output exactly.
    void SetUp() override {
        reader.with_model([](sim::ReaderModel& m) { m.rf = true; });
        setenv("KESTREL_COM1", reader.path().c_str(), 1);
        unsetenv("KESTREL_TRACE");
    }
    // Removes the variable while the reader still exists, since the fixture's members are
    // destroyed after this call. Other variables are not covered: a test that sets one, such as
    // KESTREL_COM3, must unset it itself.
    void TearDown() override { unsetenv("KESTREL_COM1"); }
    // Replaces the fault script for the runs that follow, and the script stays in force until the
    // next call. An empty script brings normal answers back. The on=N count leaves the library's
    // probe out: with on=3, a whole h4150 dump fails at word 5, the third word it reads (3, 4, 5).
    void faults(const std::string& script) { reader.set_faults(sim::parse_faults(script)); }

    // The frames of kestrelctl's calls: each run opens afresh, and its first
    // call's probe (the library's own) is left out.
    std::vector<std::string> frames() const {
        // Filters on each call and returns a new list, so a test that needs a single run's frames
        // has to call reader.clear_record() before it. Without that, the frames of earlier runs in
        // the same test are still counted.
        std::vector<std::string> out;
        for (const std::string& f : reader.frames())
            if (!is_probe(f)) out.push_back(f);
        return out;
    }
    // Works on the raw byte stream, so bytes that never became a whole frame show up too. The
    // stream is cut after each CR and probe pieces are dropped: "A\rB" gives the pieces "A\r" and
    // "B". An empty result therefore means that no command bytes arrived, not even part of a
    // frame.
    std::string received() const {
        std::string all = reader.received(), out;
        for (size_t at = 0; at < all.size();) {
            const size_t cr = all.find('\r', at);
            // Without a further CR the rest of the stream is the last piece. Otherwise the CR
            // belongs to the piece it ends, hence the + 1, which also moves the loop past it;
            // stopping on the CR would find the same one again without end.
            const size_t end = cr == std::string::npos ? all.size() : cr + 1;
            if (!is_probe(all.substr(at, end - at))) out += all.substr(at, end - at);
            at = end;
        }
        return out;
    }

    // GoogleTest builds a new fixture object for each test, so tag contents, passwords, faults and
    // the record do not carry over between tests. Within one test the rows of a table share this
    // reader.
    sim::VirtualReader reader;
};

// ---- every family once, end to end ------------------------------------------

struct FamilyCase {
    std::vector<std::string> args;
    // The whole of stdout, newline included. An empty string means the command must print nothing,
    // as the writes and logins do.
    std::string out;
    std::vector<std::string> frames; // without the final CR
};

// Rows depend on their position. The dump expects 11 22 77 in word 5, which is the write followed
// by write-byte, and a word 4 that the load has not changed yet. The h4150 login uses 00000000 and
// must precede the passwd row that replaces it. The status row sends the same frame as rf off, so
// it too belongs after the tag commands.
TEST_F(KestrelctlTest, EachCommandSendsItsFramesAndPrintsItsData) {
    // In order: later rows see what earlier ones wrote (word 5 holds 11 22 33 44
    // from the write on).
    const FamilyCase cases[] = {
        {{"rf", "on"}, "", {"~00250027"}},
        {{"beep", "1f"}, "", {"~0027021FA2"}},
        {{"h4150", "read", "5"}, "05FA45C5\n", {"~002202058B"}},
        {{"h4150", "write", "5", "11223344"}, "", {"~00210A05112233442D"}},
        {{"h4150", "sn"}, "4B455354\n", {"~0022022088"}},
        {{"h4150", "id"}, "48411500\n", {"~0022022189"}},
        {{"h4150", "pw"}, "01FE41C1\n", {"~0022020187"}},
        {{"h4150", "cw"}, "02FD42C2\n", {"~0022020288"}},
        {{"h4150", "write-pw", "01020304"}, "", {"~00210A01010203041F"}},
        {{"h4150", "write-cw", "a1b2c3d4"}, "", {"~00210A02A1B2C3D46A"}},
        {{"h4150", "login", "00000000"}, "", {"~00200800000000AA"}},
        {{"h4150", "passwd", "00000000", "11111111"}, "", {"~00241000000000111111112F"}},
        {{"h4150", "write-byte", "5", "2", "77"}, "", {"~002202058B", "~00210A051122774435"}},
        {{"h4150", "dump", "5", "6"},
         "00000005  fb 44 c4 11 22 77" + std::string(31, ' ') + "  |.D..\"w|\n0000000b\n",
         {"~002202048A", "~002202058B"}},
        {{"h4150", "load", "5", "AABB", "cc"}, "", {"~002202048A", "~00210A0404AABBCC88"}},
        {{"em4469", "read", "5"}, "446905F5\n", {"~003202058C"}},
        {{"em4469", "write", "5", "11223344"}, "", {"~00340A051122334431"}},
        {{"em4469", "login", "7C2E9B41"}, "", {"~0033087C2E9B41FF"}},
        {{"h4100", "read"}, "12345678\n", {"~0028002A"}},
        {{"eeprom", "read", "2", "0", "4"}, "10111213\n", {"~00310602000450"}},
        {{"eeprom", "write", "2", "4", "AABB"}, "", {"~00300A020402AABB62"}},
        {{"rf", "off"}, "", {"~00260028"}}, // the field is off from here on
        {{"status"}, "OK\n", {"~00260028"}},
    };
    // The record is cleared before each run so that frames() holds that run alone; the tag and
    // EEPROM contents are left as they are. SCOPED_TRACE names the row when an expectation fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        reader.clear_record();
        const Outcome r = kestrelctl(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // Compares the complete list, so an extra, missing or reordered frame fails the row. For
        // write-byte this pins the read of the word before its write: the four bytes sent,
        // 11227744, are the old word with byte 2 replaced.
        EXPECT_EQ(frames(), with_cr(c.frames));
    }
    // The writes reached the tag and the EEPROM.
    reader.with_model([](sim::ReaderModel& m) {
        // The load began at user area byte 5. The area starts at word 3 and a word has 4 bytes, so
        // byte 5 is word 3 + 5 / 4 = 4, byte 5 % 4 = 1. The first byte, 04, had to be read and
        // written back unchanged.
        EXPECT_EQ(m.h4150[4], (sim::Word{0x04, 0xAA, 0xBB, 0xCC}));
        EXPECT_EQ(m.h4150[5], (sim::Word{0x11, 0x22, 0x77, 0x44}));
        EXPECT_FALSE(m.rf);
    });
    // Block 2 first held 10 to 17. AABB went to offset 4 and replaced 14 and 15, so the bytes on
    // both sides must have survived.
    EXPECT_EQ(kestrelctl({"eeprom", "read", "2", "0", "8"}).out, "10111213AABB1617\n");
}

// Checks the number of frames, the two ends of the output and the closing offset. The h4150 user
// area is words 3 to 31, one frame each: 29 words of 4 bytes are 116 bytes, and the last line
// shows 0x74. The EEPROM is 32 blocks of 8 bytes, which ends at 0x100.
TEST_F(KestrelctlTest, WholeAreaDumpsReadEveryWordOrBlockInOrder) {
    const Outcome h = kestrelctl({"h4150", "dump"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.err, ""); // no progress when stderr is not a terminal
    // ASSERT rather than EXPECT, because front() and back() on an empty vector are undefined; a
    // wrong count ends the test here.
    ASSERT_EQ(frames().size(), 29u);
    EXPECT_EQ(frames().front(), "~0022020389\r");
    EXPECT_EQ(frames().back(), "~0022021F9D\r");
    EXPECT_TRUE(h.out.starts_with(
        "00000000  03 fc 43 c3 04 fb 44 c4  05 fa 45 c5 06 f9 46 c6  |..C...D...E...F.|\n"));
    // A short last row is padded so that the text column stays in line. Each absent byte takes 3
    // characters, and the gap in the middle of the row takes one more: 4 bytes shown leave 12
    // absent, 12 * 3 + 1 = 37 spaces. The same sum gives the padding in the other dump tests, such
    // as 31 for 6 bytes.
    EXPECT_TRUE(
        h.out.ends_with("00000070  1f e0 5f df" + std::string(37, ' ') + "  |.._.|\n00000074\n"));

    reader.clear_record();
    const Outcome e = kestrelctl({"eeprom", "dump"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    ASSERT_EQ(frames().size(), 32u);
    EXPECT_EQ(frames().front(), "~00310600000852\r");
    EXPECT_TRUE(e.out.starts_with(
        "00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n"));
    EXPECT_TRUE(e.out.ends_with(
        "000000f0  f0 f1 f2 f3 f4 f5 f6 f7  f8 f9 fa fb fc fd fe ff  |................|\n"
        "00000100\n"));
}

// KESTREL_COM1 is removed first, so a success cannot come from the fixture's default port. The
// first run must reach the reader through --device although --port names 4; the second must find
// it through the variable that belongs to --port 3.
TEST_F(KestrelctlTest, PortAndDeviceOptionsFollowTheLibrarysPortRule) {
    unsetenv("KESTREL_COM1");
    const Outcome by_device =
        kestrelctl({"--port=4", "--device", reader.path(), "--baud", "19200", "h4100", "read"});
    EXPECT_EQ(by_device.status, 0) << by_device.err;
    EXPECT_EQ(by_device.out, "12345678\n");

    setenv("KESTREL_COM3", reader.path().c_str(), 1);
    const Outcome by_env = kestrelctl({"h4100", "read", "--port", "3"}); // options may follow
    // Unset straight after the run, since TearDown removes only KESTREL_COM1 and the variable
    // would otherwise stay set for later tests in this process.
    unsetenv("KESTREL_COM3");
    EXPECT_EQ(by_env.status, 0) << by_env.err;
    // The record was not cleared in between, so this counts one read frame from each of the two
    // runs and shows that both arrived at this reader.
    EXPECT_EQ(frames().size(), 2u);
}

// ---- failures: exit status and message ---------------------------------------

struct FailureCase {
    // Set anew for each row before its run. A script without on= hits the first command already;
    // on=N lets the earlier calls succeed, which is how a row reaches the middle of a dump.
    const char* faults;
    std::vector<std::string> args;
    // Written without the leading "kestrelctl: " and the final newline, which the test adds. It
    // gives the command, for a dump also the word or block that failed, then the library call, its
    // result and the cause.
    std::string message;  // the whole stderr line
    // Left empty, it requires that nothing was printed. The dump of 2 3 that fails on its first
    // word has no output at all; failing on its second it still prints 43 c3 and the offset
    // 00000004, where the data stops.
    std::string out = ""; // what was read before the failure
};

// The result number belongs to the library call and is not the reader's status: status 05 comes
// out as result 5 from rd_h4150_block but as result 3 from rdsn_h4150 and from the logins. The
// logins also get a closer cause, the wrong password. Output read before the failure must still
// reach stdout, while the exit status stays 1.
TEST_F(KestrelctlTest, ReaderFailuresExitOneAndNameTheirCause) {
    const std::string refused = ": the reader refused";
    const FailureCase cases[] = {
        {"status=05", {"h4150", "read", "5"}, "h4150 read: rd_h4150_block: result 5" + refused},
        {"status=05", {"h4150", "sn"}, "h4150 sn: rdsn_h4150: result 3" + refused},
        {"status=FF",
         {"eeprom", "write", "0", "0", "00"},
         "eeprom write: write_eep_buffer: result 255" + refused},
        {"status=02",
         {"eeprom", "read", "1", "0", "1"}, // block 0 from 0 is the library's probe
         "eeprom read: read_eep_buffer: result 2" + refused},
        {"data=12ZZ5678",
         {"em4469", "read", "5"},
         "em4469 read: Em4469_ReadBlock: result 1: the reply was spoiled"},
        {"corrupt=8", {"h4100", "read"}, "h4100 read: read_h4100: result 3: the reply was spoiled"},
        {"status=05",
         {"em4469", "login", "00000000"},
         "em4469 login: Em4469_Login: result 3: the reader refused: wrong password"},
        {"status=05",
         {"h4150", "login", "00000000"},
         "h4150 login: csc_h4150: result 3: the reader refused: wrong password"},
        {"on=3 status=05",
         {"h4150", "dump"},
         "h4150 dump (word 5): rd_h4150_block: result 5" + refused,
         "00000000  03 fc 43 c3 04 fb 44 c4" + std::string(25, ' ') + "  |..C...D.|\n00000008\n"},
        {"on=1 status=05",
         {"h4150", "dump", "2", "3"},
         "h4150 dump (word 3): rd_h4150_block: result 5" + refused},
        {"on=2 status=05",
         {"h4150", "dump", "2", "3"},
         "h4150 dump (word 4): rd_h4150_block: result 5" + refused,
         "00000002  43 c3" + std::string(43, ' ') + "  |C.|\n00000004\n"},
        {"on=3 status=05",
         {"eeprom", "dump"},
         "eeprom dump (block 2): read_eep_buffer: result 5" + refused,
         "00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n"
         "00000010\n"},
        {"on=2 status=05",
         {"h4150", "load", "0", "0011223344"},
         "h4150 load: write_h4150_buffer: result 3" + refused},
        {"silent", {"rf", "on"}, "rf on: PowerOn: result 1: no reply within 1000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // Setting the script for each row also ends the one before it, so a fault meant for one
        // command cannot reach the next. The rows where the reader keeps silent cost the full wait
        // of 1000 ms.
        faults(c.faults);
        const Outcome r = kestrelctl(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "kestrelctl: " + c.message + "\n");
    }
}

// Each row provokes one exit status from 0 to 5, with two rows for a local file: one for output
// and one for input. The row for 4 needs on=2, because the write is the first call and the altered
// data must come in the second, the read back.
TEST_F(KestrelctlTest, EachClassOfFailureHasItsOwnExitStatus) {
    // mkdtemp replaces the X characters in place, so the template must be a writable array. The
    // directory exists but "missing" inside it does not, which makes the paths below fail to open
    // whatever else lies in /tmp.
    char dir[] = "/tmp/kestrelctl-dir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const struct {
        const char* faults;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"", {"h4100", "read"}, 0},
        {"status=02", {"h4150", "read", "5"}, 1}, // the reader's own 02 is not a usage error
        {"", {"h4150", "read", "2"}, 2},
        {"", {"--device", "/nonexistent/tty", "h4100", "read"}, 3},
        {"on=2 data=00000000", {"h4150", "write", "5", "11223344", "--verify"}, 4},
        {"", {"eeprom", "dump", "-o", std::string(dir) + "/missing/dump.bin"}, 5},
        {"", {"h4150", "load", "0", "--input", std::string(dir) + "/missing.bin"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        faults(c.faults);
        reader.clear_record();
        const Outcome r = kestrelctl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Holds in both directions: a success must leave stderr empty, and a failure must say
        // something there.
        EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
        // Statuses 1 and 4 arise after the reader has been spoken to, so they are left out here.
        // For the others no command byte may have arrived; in particular an output file that
        // cannot be created is noticed before the dump sends its first read.
        if (c.status == 2 || c.status == 3 || c.status == 5) {
            EXPECT_EQ(received(), "");
        }
    }
    // rmdir removes only an empty directory, which fits because the rows fail without creating
    // anything in it.
    rmdir(dir);
}

// ---- bad input is refused before any port is opened --------------------------

struct RefusalCase {
    std::vector<std::string> args;
    std::string message; // after "kestrelctl: "
};

// The messages fix the limits and how they are worked out. The h4150 user area has 116 bytes, so
// START 100 with 17 bytes gives 117 and is refused, whether the 17 is typed as LEN or comes from
// 34 hex digits. An EEPROM block has 8 bytes, so offset 7 leaves room for one. Control characters
// in a quoted argument must come out escaped, as \x1B or \n, so that a message stays on one line
// and cannot steer the terminal.
TEST_F(KestrelctlTest, BadInputIsRefusedBeforeThePortOpens) {
    const RefusalCase cases[] = {
        {{"h4150", "read", "2"}, "h4150 read: WORD must be a number from 3 to 31, not \"2\""},
        {{"h4150", "read", "32"}, "h4150 read: WORD must be a number from 3 to 31, not \"32\""},
        {{"h4150", "read", "5x"}, "h4150 read: WORD must be a number from 3 to 31, not \"5x\""},
        {{"h4150", "read", "-5"}, "unknown option -5; see kestrelctl --help"},
        {{"h4150", "write", "1", "11223344"},
         "h4150 write: WORD must be a number from 2 to 31, not \"1\""},
        {{"h4150", "read", "5", "6"}, "h4150 read: too many arguments (expects WORD)"},
        {{"h4150", "write", "5", "1122334"},
         "h4150 write: HEX8 must be 8 hex digits (4 bytes), not 7"},
        {{"h4150", "write", "5", "112233GG"},
         "h4150 write: HEX8 must be hex digits, not \"112233GG\""},
        {{"h4150", "write-byte", "5", "4", "00"},
         "h4150 write-byte: INDEX must be a number from 0 to 3, not \"4\""},
        {{"h4150", "write-byte", "5", "0", "100"},
         "h4150 write-byte: BYTE \"100\" is not a byte: give one or two hex digits"},
        {{"h4150", "dump", "100", "17"}, "h4150 dump: START + LEN must be at most 116, not 117"},
        {{"h4150", "dump", "0", "0"}, "h4150 dump: LEN must be a number from 1 to 116, not \"0\""},
        {{"h4150", "dump", "5"}, "h4150 dump: expects START and LEN together, or neither"},
        {{"h4150", "load", "100", std::string(34, '0')},
         "h4150 load: START + the number of bytes must be at most 116, not 117"},
        {{"h4150", "load", "0", "ABC"}, "h4150 load: HEX has 3 hex digits: give two per byte"},
        {{"h4150", "load", "0", "AZ"}, "h4150 load: HEX must be hex digits, not \"AZ\""},
        {{"h4150", "load", "0"}, "h4150 load: expects START HEX..."},
        {{"em4469", "read", "2"},
         "em4469 read: BLOCK must be a number 0, 1 or from 4 to 15, not \"2\""},
        {{"em4469", "read", "16"},
         "em4469 read: BLOCK must be a number 0, 1 or from 4 to 15, not \"16\""},
        {{"em4469", "write", "3", "11223344"},
         "em4469 write: BLOCK must be a number 2 or from 4 to 15, not \"3\""},
        {{"eeprom", "read", "32", "0", "1"},
         "eeprom read: BLOCK must be a number from 0 to 31, not \"32\""},
        {{"eeprom", "read", "0", "4", "5"},
         "eeprom read: COUNT must be a number from 0 to 4, not \"5\""},
        {{"eeprom", "write", "0", "7", "AABB"},
         "eeprom write: the data is 2 bytes long; at OFFSET 7 at most 1 fit in the 8-byte block"},
        {{"eeprom", "write", "0", "0", "00112233445566778899"},
         "eeprom write: the data is 10 bytes long; at OFFSET 0 at most 8 fit in the 8-byte block"},
        {{"beep", "123"}, "beep: BYTE \"123\" is not a byte: give one or two hex digits"},
        {{"--port", "9", "status"}, "--port must be a number from 1 to 8, not \"9\""},
        {{"--port", "0", "status"}, "--port must be a number from 1 to 8, not \"0\""},
        {{"--baud", "0", "status"}, "--baud must be a number from 1 to 4294967295, not \"0\""},
        {{"--baud", "fast", "status"},
         "--baud must be a number from 1 to 4294967295, not \"fast\""},
        {{"status", "--baud"}, "--baud needs a value"},
        {{"--bogus", "status"}, "unknown option --bogus; see kestrelctl --help"},
        {{"rf", "up"}, "rf: unknown command \"up\"; see kestrelctl rf --help"},
        {{"rf", "o\x1b[2J\nn"}, "rf: unknown command \"o\\x1B[2J\\nn\"; see kestrelctl rf --help"},
        {{"h4150", "read", "5\r"}, "h4150 read: WORD must be a number from 3 to 31, not \"5\\r\""},
        {{"rf", "on", "now"}, "rf on: too many arguments (takes none)"},
        {{"--json=0", "status"}, "--json takes no value"},
        {{"--help=no", "status"}, "--help takes no value"},
        {{"--version=x"}, "--version takes no value"},
        {{"--verify=yes", "status"}, "--verify takes no value"},
        {{"h4150", "read", "5", "--verify"}, "h4150 read: --verify does not apply to this command"},
        {{"h4150", "read", "5", "-o", "x"}, "h4150 read: --output does not apply to this command"},
        {{"h4150", "dump", "-i", "x"}, "h4150 dump: --input does not apply to this command"},
        {{"h4100", "read", "--interval", "50"},
         "h4100 read: --interval does not apply to this command"},
        {{"h4100", "watch", "--interval", "0"},
         "--interval must be a number from 10 to 86400000, not \"0\""},
        {{"h4100", "watch", "--interval", "9"},
         "--interval must be a number from 10 to 86400000, not \"9\""},
        {{"h4100", "read", "--reconnect"},
         "h4100 read: --reconnect does not apply to this command"},
        {{"em4469", "watch"}, "em4469 watch: expects BLOCK"},
        {{"em4469", "write", "2", "11223344", "--verify"},
         "em4469 write: --verify cannot read back block 2 (the password)"},
        {{"--json", "eeprom", "dump", "-o", "-"},
         "eeprom dump: --json and --output - would both write to stdout"},
        {{"--trace=", "status"}, "--trace needs a path"},
        {{"help", "frobnicate"}, "unknown command \"frobnicate\"; see kestrelctl --help"},
        {{"help", "h4150", "read", "5"}, "help: too many arguments (expects COMMAND)"},
        {{"h4150"}, "h4150 needs an action; see kestrelctl h4150 --help"},
        {{"frobnicate"}, "unknown command \"frobnicate\"; see kestrelctl --help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // Once with the reader as COM1, once with a device that cannot open:
        // exit status 2 and the same line show that no open was tried.
        for (const bool no_device : {false, true}) {
            // A copy, since the table is const and the second pass adds options. They go in front
            // of the row's words, so an option that lacks its value at the end, as in "status
            // --baud", still has nothing after it.
            auto args = c.args;
            if (no_device) args.insert(args.begin(), {"--device", "/nonexistent/tty"});
            const Outcome r = kestrelctl(args);
            // Status 2 is what separates the passes: had the program tried the device that does
            // not exist, it would have ended with 3 and a different message.
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "kestrelctl: " + c.message + "\n");
        }
    }
    // The record was not cleared in the loop, so this covers all rows at once.
    EXPECT_EQ(received(), "");
    const Outcome none = kestrelctl(std::vector<std::string>{});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "kestrelctl: no command given; see kestrelctl --help\n");
}

// ---- --json ------------------------------------------------------------------

TEST_F(KestrelctlTest, JsonCarriesTheResultAndTheData) {
    const Outcome ok = kestrelctl({"--json", "h4150", "read", "5"});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "{\"command\":\"h4150 read\",\"port\":1,\"operation\":\"rd_h4150_block\","
                      "\"result\":0,\"word\":5,\"data\":\"05FA45C5\"}\n");

    const Outcome none = kestrelctl({"rf", "on", "--json"});
    EXPECT_EQ(none.out,
              "{\"command\":\"rf on\",\"port\":1,\"operation\":\"PowerOn\",\"result\":0}\n");

    faults("status=05");
    const Outcome bad = kestrelctl({"--json", "h4150", "read", "5"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out,
              "{\"command\":\"h4150 read\",\"port\":1,\"operation\":\"rd_h4150_block\","
              "\"result\":5,\"errno\":\"EPERM\",\"reason\":\"the reader refused\","
              "\"word\":5,\"message\":\"rd_h4150_block: result 5: the reader refused\"}\n");
    // Takes the place of the status fault, so this run ends in a timeout. There is no place member
    // this time, as h4100 read takes no word or block.
    faults("silent");
    const Outcome late = kestrelctl({"--json", "h4100", "read"});
    EXPECT_EQ(late.out, "{\"command\":\"h4100 read\",\"port\":1,\"operation\":\"read_h4100\","
                        "\"result\":1,\"errno\":\"ETIMEDOUT\",\"reason\":\"no reply within 1000 "
                        "ms\",\"message\":\"read_h4100: result 1: no reply within 1000 ms\"}\n");
    // The JSON on stdout does not replace the message for people: stderr still carries one when
    // the command fails.
    EXPECT_FALSE(bad.err.empty());

    // Without this the reader would stay silent and the dumps below would fail.
    faults("");
    const Outcome dump = kestrelctl({"--json", "eeprom", "dump"});
    EXPECT_TRUE(
        dump.out.starts_with("{\"command\":\"eeprom dump\",\"port\":1,\"operation\":"
                             "\"read_eep_buffer\",\"result\":0,\"blocks\":[\"0001020304050607\","
                             "\"08090A0B0C0D0E0F\","))
        << dump.out;
    EXPECT_TRUE(dump.out.ends_with("\"F8F9FAFBFCFDFEFF\"]}\n"));

    // Five bytes reach one byte into the second word. Two words, 3 and 4, cover them, but the data
    // must be cut to the length asked for: 03FC43C3 and then 04 alone.
    const Outcome range = kestrelctl({"--json", "h4150", "dump", "0", "5"});
    EXPECT_EQ(range.out, "{\"command\":\"h4150 dump\",\"port\":1,\"operation\":\"rd_h4150_block\","
                         "\"result\":0,\"start\":0,\"length\":5,\"data\":\"03FC43C304\"}\n");
}

// Other commands quote a bad argument in their message, as h4150 write does with "112233GG". Where
// the argument is a password this must not happen, neither when the reader refuses it nor when the
// program finds it malformed. The rows cover the old and the new password of passwd and block 2 of
// the em4469, which holds one.
TEST_F(KestrelctlTest, PasswordsAreNeverEchoed) {
    const std::vector<std::string> cases[] = {
        {"h4150", "login", "DEADBEEF"},
        {"h4150", "passwd", "DEADBEEF", "00000000"},
        {"h4150", "passwd", "00000000", "DEADBEEF"},
        {"em4469", "login", "DEADBEEF"},
        {"em4469", "write", "2", "DEADBEEF"},
        {"h4150", "login", "DEADBEE"}, // refused: wrong length
        {"em4469", "login", "DEADBEEG"},
        {"em4469", "write", "2", "DEADBEEFF"},
    };
    // Makes the well-formed rows fail at the reader, so that their error messages are produced and
    // can be searched. The last three rows are refused for their length or digits instead.
    faults("status=06");
    for (const auto& args : cases) {
        SCOPED_TRACE(joined(args));
        for (const bool json : {false, true}) {
            auto a = args;
            if (json) a.insert(a.begin(), "--json");
            const Outcome r = kestrelctl(a);
            EXPECT_NE(r.status, 0);
            EXPECT_FALSE(r.err.empty());
            // Seven characters, because that is what the malformed passwords share with the full
            // one: DEADBEE, DEADBEEG and DEADBEEFF all contain it. The lower-case and spaced forms
            // catch a password that was printed again as bytes.
            for (const char* secret : {"DEADBEE", "deadbee", "DE AD BE"}) {
                EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
                EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
            }
        }
    }
}

// ---- help, progress ------------------------------------------------------------

TEST_F(KestrelctlTest, EveryCommandHasHelpAndAManPageEntry) {
    // A fixed list, so a new command has to be added here by hand before its help and manual entry
    // are checked.
    const std::string names[] = {
        "rf on",          "rf off",         "status",       "beep",         "h4150 read",
        "h4150 write",    "h4150 sn",       "h4150 id",     "h4150 pw",     "h4150 cw",
        "h4150 write-pw", "h4150 write-cw", "h4150 login",  "h4150 passwd", "h4150 write-byte",
        "h4150 dump",     "h4150 load",     "em4469 read",  "em4469 write", "em4469 login",
        "h4100 read",     "eeprom read",    "eeprom write", "eeprom dump",
    };
    std::string man = slurp(KESTRELCTL_MAN);
    // The order matters: the single backslash comes last. Removed first, it would turn "\fB" into
    // "fB", and the font letters would stay in the text and break up the names searched for. With
    // this order "\fBh4150\fR" becomes "h4150" and "\-" becomes "-".
    for (const std::string code : {"\\fB", "\\fR", "\\fI", "\\fP", "\\"}) // to plain text
        for (auto at = man.find(code); at != std::string::npos; at = man.find(code, at))
            man.erase(at, code.size());
    const Outcome all = kestrelctl({"--help"});
    EXPECT_EQ(all.status, 0);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        std::vector<std::string> args;
        std::istringstream words(name);
        for (std::string w; words >> w;)
            args.push_back(w);
        args.push_back("--help");
        const Outcome r = kestrelctl(args);
        EXPECT_EQ(r.status, 0);
        // The usage line must carry the full command name, so a command that fell back to the
        // general or the family help would fail here.
        EXPECT_TRUE(r.out.starts_with("usage: kestrelctl [OPTIONS] " + name)) << r.out;
        // The leading two spaces are the indent of the command list, so the name has to stand at
        // the start of an entry and not merely somewhere in a sentence.
        EXPECT_NE(all.out.find("  " + name), std::string::npos);
        EXPECT_NE(man.find(name), std::string::npos);
    }
    const Outcome family = kestrelctl({"h4150", "--help"});
    EXPECT_EQ(family.status, 0);
    EXPECT_TRUE(family.out.starts_with("usage: kestrelctl [OPTIONS] h4150 ACTION")) << family.out;
    EXPECT_EQ(received(), "");
}

// Progress appears only when stderr is a terminal, so the child gets the slave end of a pty as its
// stderr and the test reads the master end after the child has finished. Nothing drains the pty
// while the child runs, so its output must fit the pty's buffer: 32 updates of about 29 characters
// are under 1 KB.
TEST_F(KestrelctlTest, DumpsShowProgressOnATerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Spawn run{{"eeprom", "dump"}};
    run.err_fd = slave;
    const Outcome r = kestrelctl(run);
    close(slave);
    EXPECT_EQ(r.status, 0);
    std::string seen;
    char buf[4096];
    // Makes the loop end once the buffered text is used up. A read with nothing left then returns
    // -1, whereas a blocking one could wait without end if a slave end were still open somewhere.
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<size_t>(n));
    close(master);
    EXPECT_NE(seen.find("\reeprom dump: block 0 (1/32)"), std::string::npos) << seen;
    EXPECT_NE(seen.find("\reeprom dump: block 31 (32/32)"), std::string::npos);
    EXPECT_TRUE(seen.ends_with("\r\033[K")); // the line is wiped at the end
}

// ---- --verify ----------------------------------------------------------------

TEST_F(KestrelctlTest, VerifyReadsBackWhatWasWritten) {
    const struct {
        std::vector<std::string> args;
        std::string read_back; // the last frame, without its CR
    } cases[] = {
        {{"h4150", "write", "5", "11223344"}, "~002202058B"},
        {{"h4150", "write", "2", "A1B2C3D4"}, "~0022020288"}, // word 2: rdcw_h4150
        {{"h4150", "write-pw", "01020304"}, "~0022020187"},
        {{"h4150", "write-cw", "A1B2C3D4"}, "~0022020288"},
        {{"h4150", "write-byte", "5", "2", "77"}, "~002202058B"},
        {{"h4150", "load", "0", "00112233"}, "~0022020389"},
        {{"em4469", "write", "5", "11223344"}, "~003202058C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        reader.clear_record();
        auto args = c.args;
        args.push_back("--verify");
        const Outcome r = kestrelctl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Guards back(), which is undefined on an empty vector.
        ASSERT_FALSE(frames().empty());
        EXPECT_EQ(frames().back(), c.read_back + "\r");
    }
    reader.clear_record();
    // With --verify the operation named in the JSON is the last library call, the read back, and
    // not the write. The two frames counted below are the write and that read.
    const Outcome e = kestrelctl({"--json", "--verify", "eeprom", "write", "2", "4", "AABB"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "{\"command\":\"eeprom write\",\"port\":1,\"operation\":\"read_eep_buffer\","
                     "\"result\":0,\"block\":2,\"offset\":4,\"verified\":true}\n");
    EXPECT_EQ(frames().size(), 2u);
}

// The fault alters only the answer to the read back, so the write itself succeeds. The number
// after on= is that call's position: 2 after a plain write, 3 for write-byte, which reads the word
// first. For the EEPROM the differing byte is given by its address in the whole memory: block 2,
// offset 4, second byte is 2 * 8 + 4 + 1 = 21 = 0x15.
TEST_F(KestrelctlTest, VerifyNamesWhatDiffersAndExitsFour) {
    const struct {
        const char* faults; // the read back answers with other data
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"on=2 data=11223300",
         {"h4150", "write", "5", "11223344"},
         "h4150 write: verify: word 5 reads back 11223300, not the 11223344 written"},
        {"on=3 data=05FA00C5",
         {"h4150", "write-byte", "5", "2", "77"},
         "h4150 write-byte: verify: word 5 byte 2 reads back 00, not the 77 written"},
        {"on=2 data=00FF2233",
         {"h4150", "load", "0", "00112233"},
         "h4150 load: verify: user area byte 0x01 reads back FF, not the 11 written"},
        {"on=2 data=11223345",
         {"em4469", "write", "5", "11223344"},
         "em4469 write: verify: block 5 reads back 11223345, not the 11223344 written"},
        {"on=2 data=AACC",
         {"eeprom", "write", "2", "4", "AABB"},
         "eeprom write: verify: block 2 byte 0x15 reads back CC, not the BB written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        faults(c.faults);
        auto args = c.args;
        args.push_back("--verify");
        const Outcome r = kestrelctl(args);
        EXPECT_EQ(r.status, 4);
        // The write-byte row shows that just the byte asked for is compared. Word 5 holds 11 22 77
        // 44 by then and the answer is 05 FA 00 C5, yet the message speaks of byte 2 alone.
        EXPECT_EQ(r.err, "kestrelctl: " + c.message + "\n");
    }
    // Exit status 4 is kept for data that was read and differs. If the read back gets no data, the
    // status is 1 and "(verify)" in the message tells that the write had already gone through.
    faults("on=2 status=05"); // the read back itself fails: a reader failure
    const Outcome r = kestrelctl({"h4150", "write", "5", "11223344", "--verify"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrelctl: h4150 write (verify): rd_h4150_block: result 5: the reader "
                     "refused\n");
}

// ---- data from a file or stdin, raw dumps to a file ---------------------------

TEST_F(KestrelctlTest, WritesTakeTheirDataFromAFileOrStdin) {
    char file[] = "/tmp/kestrelctl-data-XXXXXX";
    const int fd = mkstemp(file);
    // The CR and LF in the middle would be lost or changed if the file were read as text. Five
    // bytes loaded at 4 fill word 4 and spill one byte into word 5.
    const uint8_t bytes[] = {0xDE, 0xAD, 0x0D, 0x0A, 0x01};
    ASSERT_EQ(write(fd, bytes, sizeof bytes), 5);
    close(fd);
    EXPECT_EQ(kestrelctl({"h4150", "load", "4", "-i", file}).status, 0);
    unlink(file);

    Spawn word{{"h4150", "write", "6", "--input", "-"}};
    word.input = "\x01\x02\x03\x04";
    word.input_size = 4;
    EXPECT_EQ(kestrelctl(word).status, 0);
    Spawn eeprom{{"eeprom", "write", "3", "1", "--input=-"}};
    eeprom.input = "\xFF\x00\xFE";
    // The size is given separately because this data contains a zero byte; measured as a C string
    // it would end after FF.
    eeprom.input_size = 3;
    EXPECT_EQ(kestrelctl(eeprom).status, 0);
    reader.with_model([](sim::ReaderModel& m) {
        EXPECT_EQ(m.h4150[4], (sim::Word{0xDE, 0xAD, 0x0D, 0x0A}));
        EXPECT_EQ(m.h4150[5][0], 0x01);
        EXPECT_EQ(m.h4150[6], (sim::Word{0x01, 0x02, 0x03, 0x04}));
        EXPECT_EQ(m.eeprom[3],
                  (std::array<uint8_t, 8>{0x18, 0xFF, 0x00, 0xFE, 0x1C, 0x1D, 0x1E, 0x1F}));
    });

    // Forgets the frames of the writes that succeeded, so that the last check of the test speaks
    // for the two failing runs.
    reader.clear_record();
    Spawn short_word{{"h4150", "write", "6", "-i", "-"}};
    short_word.input = "\x01\x02\x03";
    short_word.input_size = 3;
    const Outcome r = kestrelctl(short_word);
    // Data of the wrong size is a usage error, 2, even though it came from --input. Status 5 is
    // for input that cannot be read at all, as in the next run.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "kestrelctl: h4150 write: --input holds 3 bytes, not 4\n");
    const Outcome missing = kestrelctl({"h4150", "load", "0", "-i", "/nonexistent/data.bin"});
    EXPECT_EQ(missing.status, 5);
    EXPECT_EQ(
        missing.err,
        "kestrelctl: h4150 load: cannot read /nonexistent/data.bin: No such file or directory\n");
    EXPECT_EQ(received(), "");
}

TEST_F(KestrelctlTest, DumpsWriteRawBytesToAFile) {
    char file[] = "/tmp/kestrelctl-dump-XXXXXX";
    // mkstemp creates the file and leaves it open; only the name is needed, so the descriptor is
    // closed at once. The dump then has to write to a file that already exists.
    close(mkstemp(file));
    std::string area;
    // Takes the expected bytes from the reader's own model, words 3 to 31 in order, which makes
    // 116 bytes. The comparison thus does not depend on the hex output tested elsewhere.
    reader.with_model([&](sim::ReaderModel& m) {
        for (unsigned w = 3; w <= 31; ++w)
            area.append(m.h4150[w].begin(), m.h4150[w].end());
    });
    const Outcome whole = kestrelctl({"h4150", "dump", "-o", file});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(whole.out, "");
    EXPECT_EQ(slurp(file), area);

    // The EEPROM holds its own addresses, 00 to FF, so a raw dump contains all 256 byte values,
    // zero and newline among them. Any text conversion on the way to stdout would show.
    std::string eeprom;
    for (int b = 0; b < 256; ++b)
        eeprom += static_cast<char>(b);
    EXPECT_EQ(kestrelctl({"eeprom", "dump", "-o", "-"}).out, eeprom);

    faults("on=3 status=05"); // word 5 fails: words 3 and 4 go to stdout, a FILE is kept
    const Outcome part = kestrelctl({"h4150", "dump", "--output", "-"});
    EXPECT_EQ(part.status, 1);
    // Words 3 and 4 were read before the fault, two words of 4 bytes, which is the first 8 bytes
    // of the area.
    EXPECT_EQ(part.out, area.substr(0, 8));
    unlink(file);
}

// The length member states what was asked for, 116, while data holds the 8 bytes that arrived. A
// consumer has to go by the length of data; word names the place where the dump stopped.
TEST_F(KestrelctlTest, JsonOfAFailedDumpCarriesWhatWasRead) {
    faults("on=3 status=05");
    const Outcome r = kestrelctl({"--json", "h4150", "dump"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"command\":\"h4150 dump\",\"port\":1,\"operation\":\"rd_h4150_block\","
                     "\"result\":5,\"errno\":\"EPERM\",\"reason\":\"the reader refused\","
                     "\"word\":5,\"start\":0,\"length\":116,\"data\":\"03FC43C304FB44C4\","
                     "\"message\":\"rd_h4150_block: result 5: the reader refused\"}\n");
}

// ---- conventions: help, version, exit table, completion -------------------------

TEST_F(KestrelctlTest, HelpCommandVersionAndTheExitTable) {
    const Outcome all = kestrelctl({"--help"});
    EXPECT_EQ(kestrelctl({"help"}).out, all.out);
    EXPECT_EQ(kestrelctl({"-h"}).out, all.out);
    EXPECT_EQ(kestrelctl({"help", "h4150", "read"}).out,
              kestrelctl({"h4150", "read", "--help"}).out);
    EXPECT_EQ(kestrelctl({"help", "h4150"}).out, kestrelctl({"h4150", "--help"}).out);
    for (const char* v : {"--version", "-V"}) {
        const Outcome r = kestrelctl({v});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string("kestrelctl ") + KESTRELCTL_VERSION + "\n");
    }
    const std::string table =
        "Exit status:\n"
        "  0  success\n"
        "  1  a reader operation failed (its result code is in the message "
        "and in --json)\n"
        "  2  usage error: a bad option or argument (nothing was opened)\n"
        "  3  the port could not be opened (the system's reason is in the "
        "message)\n"
        "  4  --verify read back something other than what was written\n"
        "  5  a local file could not be read or written (--input, --output, "
        "stdout)\n"
        "  watch runs until SIGINT, SIGTERM or SIGHUP, or until its stdout "
        "is closed, and\n"
        "  then exits 0; a lost reader ends it with 3 (not with --reconnect).\n";
    EXPECT_TRUE(all.out.ends_with(table)) << all.out;
    // Network ports: the URLs, and that raw mode keeps the server's rate.
    for (const char* text : {"tcp://HOST:PORT", "rfc2217://HOST:PORT", "raw mode cannot set it"})
        EXPECT_NE(all.out.find(text), std::string::npos) << text;
    EXPECT_TRUE(kestrelctl({"help", "status"}).out.ends_with(table));
    // The manual is searched in lower case because a phrase may start a sentence there. The cast
    // to unsigned char is needed since tolower is undefined for negative values other than EOF,
    // which a plain char can hold.
    std::string man = slurp(KESTRELCTL_MAN);
    for (char& ch : man)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* row :
         {"a reader operation failed", "usage error", "the port could not be opened",
          "read back something other than what was written",
          "a local file could not be read or written"})
        EXPECT_NE(man.find(row), std::string::npos) << row;
    EXPECT_EQ(received(), "");
}

// What the completion offers after `kestrelctl WORDS... CUR`.
std::string complete(const std::vector<std::string>& words) {
    std::string script = "source '" KESTRELCTL_COMPLETION "'; COMP_WORDS=(kestrelctl";
    // Words go in single quotes, which keeps an empty word as an element of its own. A word must
    // not contain a single quote itself.
    for (const auto& w : words)
        script += " '" + w + "'";
    // COMP_WORDS[0] is kestrelctl, so the index of the last word equals the number of words
    // passed: for "h4150" and "wr" it is 2.
    script += "); COMP_CWORD=" + std::to_string(words.size()) +
              "; _kestrelctl; printf '%s\\n' \"${COMPREPLY[@]}\"";
    char path[] = "/tmp/kestrelctl-completion-XXXXXX";
    close(mkstemp(path));
    // The quoted 'EOF' keeps the outer shell from expanding anything in the script. Otherwise
    // ${COMPREPLY[@]} would be replaced before the inner bash had filled it.
    const std::string command =
        "bash --norc -c \"$(cat <<'EOF'\n" + script + "\nEOF\n)\" > " + path;
    const int status = std::system(command.c_str());
    // The text returned on failure matches no list of commands, so a broken script fails the
    // caller's comparison and names itself in the output.
    std::string out = status == 0 ? slurp(path) : "bash failed";
    unlink(path);
    return out;
}

// The expected lists are taken from the program's own help, so a command added there and forgotten
// in the completion script fails here without a change to the test. Order counts as well, since
// the lists are compared as whole strings.
TEST_F(KestrelctlTest, BashCompletionOffersTheCommandsOfTheHelp) {
    // The families and actions, as --help lists them.
    std::map<std::string, std::string> actions;
    std::string families;
    std::istringstream help(kestrelctl({"--help"}).out);
    // True between the "Commands:" line and the next empty line, so option lines and the other
    // sections are not taken for commands.
    bool in_commands = false;
    for (std::string line; std::getline(help, line);) {
        if (line == "Commands:")
            in_commands = true;
        else if (line.empty())
            in_commands = false;
        else if (in_commands) {
            std::istringstream words(line);
            std::string family, action;
            words >> family >> action;
            // A family has one line per action, one after the other. Looking at the end of the
            // list is enough to add its name once.
            if (!families.ends_with(family + "\n")) families += family + "\n";
            // The second word counts as an action when it starts in lower case, which rules out
            // arguments such as BYTE. The four names are excluded because they take no action,
            // whatever word follows them on their line.
            const bool has_action = !action.empty() && std::islower(action[0]) != 0 &&
                                    family != "help" && family != "status" && family != "beep" &&
                                    family != "ports";
            if (has_action) actions[family] += action + "\n";
        }
    }
    EXPECT_EQ(complete({""}), families);
    for (const auto& [family, list] : actions) {
        SCOPED_TRACE(family);
        EXPECT_EQ(complete({family, ""}), list);
        // The value of --port must be skipped together with the option; otherwise "2" would be
        // taken for the family and no actions would be offered.
        EXPECT_EQ(complete({"--json", "--port", "2", family, ""}), list);
    }
    EXPECT_EQ(complete({"h4150", "wr"}), "write\nwrite-pw\nwrite-cw\nwrite-byte\n");
    EXPECT_EQ(complete({"--ver"}), "--verify\n--version\n");
    // Every long option of the help is offered.
    const std::string offered = complete({"--"});
    // Captures the long name at the start of an indented help line, with or without a short form
    // before it: "  -o, --output" yields --output. Options mentioned further along a line are not
    // matched.
    const std::regex option(R"(^  (?:-\w, )?(--[a-z-]+))");
    std::istringstream lines(kestrelctl({"--help"}).out);
    for (std::string line; std::getline(lines, line);) {
        if (std::smatch m; std::regex_search(line, m, option)) {
            // The newline ends the name, so an option is not counted as offered just because a
            // longer one begins the same way.
            EXPECT_NE(offered.find(m[1].str() + "\n"), std::string::npos) << m[1];
        }
    }
}

// ---- frame trace ---------------------------------------------------------------

TEST_F(KestrelctlTest, TraceRecordsEachFrameAndItsReply) {
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z port=\d+ com=1 pid=\d+ )";
    // In the pattern \\r stands for a backslash followed by the letter r: the trace writes the CR
    // in escaped form, so that an event stays on one line.
    const std::regex tx("^" + stamp + R"re(tx t=\d+\.\d{3} result=0 "~0028002A\\r"$)re");
    // The 18 bytes are the "~", 6 digits, the 8 digits of data, 2 more digits and the CR: 1 + 6 +
    // 8 + 2 + 1. The data is the same 12345678 that the command prints.
    const std::regex rx(
        "^" + stamp +
        R"re(rx t=\d+\.\d{3} want=18 got=18 result=0 "~[0-9A-F]{6}12345678[0-9A-F]{2}\\r"$)re");
    // Drops the lines that begin with "#", which are not events, so that the line count and the
    // indexes below refer to events alone.
    const auto events = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);)
            if (!l.starts_with("#")) lines.push_back(l);
        return lines;
    };
    char file[] = "/tmp/kestrelctl-trace-XXXXXX";
    close(mkstemp(file));
    const Outcome r = kestrelctl({"--trace", file, "h4100", "read"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "12345678\n");
    // A fresh handle: the library's probe first, marked as its own.
    const std::regex probe_tx("^" + stamp +
                              R"re(by=library tx t=\d+\.\d{3} result=0 "~00310600000751\\r"$)re");
    // The sum is the same for the longer reply: 7 characters up to 0E, 16 digits and the CR make
    // 24.
    const std::regex probe_rx(
        "^" + stamp +
        R"re(by=library rx t=\d+\.\d{3} want=24 got=24 result=0 "~00000E[0-9A-F]{16}\\r"$)re");
    const auto lines = events(slurp(file));
    unlink(file);
    // Must stop the test when the count is wrong, as the lines are then used by index.
    ASSERT_EQ(lines.size(), 4u) << slurp(file);
    EXPECT_TRUE(std::regex_match(lines[0], probe_tx)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], probe_rx)) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], tx)) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], rx)) << lines[3];

    // With "-" the trace goes to stderr, and stdout must still hold the data alone so that it can
    // be piped.
    const Outcome to_stderr = kestrelctl({"h4100", "read", "--trace=-"});
    EXPECT_EQ(to_stderr.out, "12345678\n");
    const auto err_lines = events(to_stderr.err);
    ASSERT_EQ(err_lines.size(), 4u) << to_stderr.err;
    EXPECT_TRUE(std::regex_match(err_lines[2], tx)) << err_lines[2];
    EXPECT_TRUE(std::regex_match(err_lines[3], rx)) << err_lines[3];
}

// ---- the tag's own rules, seen from the command line -----------------------------

TEST_F(KestrelctlTest, LoginsAndPasswordsAreEnforcedByTheTag) {
    const struct {
        std::vector<std::string> args;
        int status;
    } steps[] = {
        {{"em4469", "login", "00000000"}, 1},      // wrong password
        {{"em4469", "write", "2", "11111111"}, 1}, // no login
        {{"em4469", "login", "7C2E9B41"}, 0},      // the right one
        {{"em4469", "write", "2", "11111111"}, 0}, // logged in: the password changes
        {{"rf", "off"}, 0},
        {{"rf", "on"}, 0},
        {{"em4469", "write", "2", "7C2E9B41"}, 1}, // the field cycle ended the login
        {{"em4469", "login", "11111111"}, 0},
        {{"em4469", "login", "7C2E9B41"}, 1}, // a wrong login locks the tag again
        {{"em4469", "write", "2", "7C2E9B41"}, 1},
        {{"em4469", "login", "11111111"}, 0},
        {{"em4469", "write", "2", "7C2E9B41"}, 0},
        {{"h4150", "passwd", "11111111", "22222222"}, 1}, // not the current password
        {{"h4150", "passwd", "00000000", "22222222"}, 0},
        {{"h4150", "login", "00000000"}, 1},
        {{"h4150", "login", "22222222"}, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(joined(s.args));
        const Outcome r = kestrelctl(s.args);
        EXPECT_EQ(r.status, s.status) << r.err;
        if (s.status != 0) {
            // Requires a library result in the message, which shows that the step failed at the
            // reader and not over its arguments or the port.
            EXPECT_NE(r.err.find(": result "), std::string::npos) << r.err;
        }
    }
}

} // namespace
