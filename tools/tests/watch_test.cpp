// watch against a peer of our own that answers each poll from a script:
// arrival, a single missed poll, departure, and a swap between two polls.
#include "peer.h"
#include "run_child.h"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace kctl_test;
using namespace std::chrono_literals;

// The data each poll finds; "" is no tag. After the script, no tag.
const std::vector<std::string> script = {
    "", "12345678", "12345678", "", "12345678", "", "", "AABBCCDD", "01020304", "01020304", "", "",
};
// What the script must yield. The lone empty poll at index 3 gives no event, while the pair at 5
// and 6 gives the first departure. AABBCCDD followed directly by 01020304 gives a departure and an
// arrival from one poll, and the closing pair gives the last departure.
const std::vector<std::string> events = {
    "arrived 12345678", "left 12345678",    "arrived AABBCCDD",
    "left AABBCCDD",    "arrived 01020304", "left 01020304",
};

// Frame 0 must switch the field on, and any other first frame is left unanswered. Poll n of the
// script is therefore frame n + 1: frame 2 gets script[1], the first 12345678. Past the end of the
// script the answer is no tag, so extra polls add no events.
Peer::Answer from_script() {
    return [](const std::string& frame, size_t index) {
        if (index == 0) return frame == "~00250027\r" ? reply_ok() : std::string();
        const size_t poll = index - 1;
        return poll < script.size() && !script[poll].empty() ? reply_data(script[poll])
                                                             : reply_no_tag();
    };
}

// One command line, the exact frame that each of its polls must send, the form of its output and
// the signal that ends it.
struct WatchCase {
    std::vector<std::string> args;
    std::string poll_frame;
    bool json;
    const char* block_field; // in each JSON event, or ""
    int signal;
};

// Plays the same script to both tag families, in text and in JSON, and ends the watch with each of
// the three stop signals. The events must be the same every time, and the exit status 0.
TEST(Watch, PrintsArrivalsDeparturesAndSwapsUntilSignalled) {
    const WatchCase cases[] = {
        {{"h4100", "watch", "--interval", "10"}, "~0028002A\r", false, "", SIGINT},
        {{"--json", "h4100", "watch", "--interval=10"}, "~0028002A\r", true, "", SIGTERM},
        {{"em4469", "watch", "5", "--interval", "10"}, "~003202058C\r", false, "", SIGTERM},
        {{"em4469", "watch", "5", "--json", "--interval", "10"},
         "~003202058C\r",
         true,
         "\"block\":5,",
         SIGINT},
        {{"h4100", "watch", "--interval", "10"}, "~0028002A\r", false, "", SIGHUP},
    };
    // Has no groups of its own, so the group numbers in the two patterns below count only the
    // brackets written there.
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
    const std::regex text_line("^(" + stamp + ") ((arrived|left) [0-9A-F]{8})$");
    // Group 1 is the kind, 2 the stamp, 3 whatever stands between the stamp and the data, and 4
    // the data. The delimiter `re` is needed because the pattern itself contains a bracket
    // followed by a quote, which would end a plain raw string.
    const std::regex json_line(R"re(^\{"event":"(arrived|left)","time":")re" + ("(" + stamp + ")") +
                               R"re(",(.*)"data":"([0-9A-F]{8})"\}$)re");
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Peer peer(from_script());
        auto args = c.args;
        // The peer's path is new for each case, so the option is put in front here and not written
        // in the table.
        args.insert(args.begin(), {"--device", peer.path()});
        Running watch(args);
        // The field goes on first, then every poll of the script and two more.
        ASSERT_TRUE(peer.wait_frames(1 + script.size() + 2, 20s));
        const Outcome r = watch.stop(c.signal);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const auto frames = peer.frames();
        EXPECT_EQ(frames.front(), "~00250027\r");
        for (size_t i = 1; i < frames.size(); ++i)
            EXPECT_EQ(frames[i], c.poll_frame);

        std::vector<std::string> seen, stamps;
        for (const auto& line : lines_of(r.out)) {
            std::smatch m;
            if (!c.json && std::regex_match(line, m, text_line)) {
                stamps.push_back(m[1]);
                seen.push_back(m[2]);
            } else if (c.json && std::regex_match(line, m, json_line)) {
                stamps.push_back(m[2]);
                // Put together in the form of the text output, so that both forms are compared
                // with the same list of events.
                seen.push_back(m[1].str() + " " + m[4].str());
                // Must match exactly: an h4100 event has nothing between its time and its data, an
                // em4469 one has just the block.
                EXPECT_EQ(m[3].str(), c.block_field);
            } else {
                ADD_FAILURE() << "unexpected line: " << line;
            }
        }
        EXPECT_EQ(seen, events);
        // The stamps have a fixed width and run from year to microsecond, so the order of the
        // strings is the order in time. Equal stamps pass too.
        EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    }
}

// Frame 0 is the field and frame 5 the fifth poll. With --interval 100 that poll may come no
// sooner than 400 ms after the launch, and with the default of 200 ms no sooner than 800 ms.
TEST(Watch, PollsNoFasterThanTheInterval) {
    const struct {
        std::vector<std::string> options;
        std::chrono::milliseconds interval;
    } cases[] = {
        {{"--interval", "100"}, 100ms}, {{}, 200ms}, // the default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.options));
        Peer peer(from_script());
        std::vector<std::string> args{"--device", peer.path(), "h4100", "watch"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Taken before the child is started, so the start-up time counts towards the bound as
        // well.
        const auto launched = std::chrono::steady_clock::now();
        Running watch(args);
        ASSERT_TRUE(peer.wait_frames(6, 20s));
        EXPECT_EQ(watch.stop(SIGINT).status, 0);
        // The fifth poll comes at least four intervals after the start: a
        // lower bound only, so a loaded machine cannot fail it.
        EXPECT_GE(peer.times()[5] - launched, 4 * c.interval);
    }
}

// The peer refuses every frame. The single recorded frame shows that the watch neither tries the
// field again nor goes on to poll.
TEST(Watch, AFieldThatWillNotSwitchOnIsAReaderFailure) {
    Peer peer([](const std::string&, size_t) { return reply_no_tag(); });
    const Outcome r = kestrelctl({"--device", peer.path(), "h4100", "watch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kestrelctl: h4100 watch: PowerOn: result 3: the reader refused\n");
    EXPECT_EQ(peer.frames(), std::vector<std::string>{"~00250027\r"});
}

TEST(Watch, ASignalDuringAPollEndsTheWatchWhenThePollIsDone) {
    // Polls go unanswered, so each waits out the library's 1000 ms.
    Peer peer([](const std::string& frame, size_t) {
        return frame == "~00250027\r" ? reply_ok() : std::string();
    });
    Running watch({"--device", peer.path(), "h4100", "watch"});
    // The second frame is the first poll. It gets no answer, so the signal is sent while that poll
    // is still waiting. The empty stderr below shows that the missed poll is not reported as a
    // failure.
    ASSERT_TRUE(peer.wait_frames(2, 20s));
    const Outcome r = watch.stop(SIGTERM);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// ---- a reader that goes away ------------------------------------------------

TEST(Watch, AReaderThatHangsUpEndsTheWatchWithExitThree) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        Peer peer([](const std::string& frame, size_t) {
            return frame == "~00250027\r" ? reply_ok() : reply_data("12345678");
        });
        const std::string device = peer.path();
        std::vector<std::string> args{"--device", device, "h4100", "watch", "--interval", "10"};
        if (json) args.insert(args.begin(), "--json");
        Running watch(args);
        // The field and two polls: the third frame goes out after the first poll has been answered
        // with the tag, so the arrival is due before the line hangs up.
        ASSERT_TRUE(peer.wait_frames(3, 20s));
        peer.hang_up();
        const auto hung_up = std::chrono::steady_clock::now();
        // No signal is sent, as the watch has to end by itself. If it did not, wait() would kill
        // it after 20 s and the status would be 1009 instead of 3.
        const Outcome r = watch.wait(20s);
        EXPECT_LT(std::chrono::steady_clock::now() - hung_up, 10s); // at once, not after retries
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "kestrelctl: h4100 watch (the reader on " + device +
                             " is lost): read_h4100: result 1: the line hung up\n");
        const auto lines = lines_of(r.out);
        // Just the arrival: losing the reader must not be printed as the tag leaving.
        ASSERT_EQ(lines.size(), 1u) << r.out;
        EXPECT_NE(lines[0].find("arrived"), std::string::npos);
    }
}

// The device path of a reader that comes and goes: a link of the test's own,
// as kestrel-sim --link keeps one.
struct Link {
    std::string dir, path;
    // Makes only the directory; `path` leads nowhere until the first point_to().
    Link() {
        char name[] = "/tmp/kestrelctl-link-XXXXXX";
        dir = mkdtemp(name);
        path = dir + "/reader";
    }
    // The link goes first, since rmdir removes only an empty directory.
    ~Link() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    // The new link is made beside the old one and renamed over it. rename replaces the name in one
    // step, so a watch that opens the path meanwhile finds the old target or the new one, and
    // never a missing name.
    void point_to(const std::string& target) const {
        const std::string next = path + ".new";
        // symlink does not replace an existing name, so a leftover from a failed call has to go
        // first.
        unlink(next.c_str());
        if (symlink(target.c_str(), next.c_str()) != 0 || rename(next.c_str(), path.c_str()) != 0)
            ADD_FAILURE() << "cannot link " << path;
    }
};

// Reads the whole file again every 20 ms until the text is somewhere in it, or gives false at the
// timeout. Earlier output counts too, so the text must be one that has not been printed before the
// awaited event.
bool wait_for_line(const std::string& file, const std::string& text,
                   std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (slurp(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Takes the reader away under a running watch and puts another, with another tag, behind the same
// path. The watch must live through it and report the loss, the return and the change of tag in
// that order.
TEST(Watch, WithReconnectALostReaderIsWaitedForAndWatchedAgain) {
    const struct {
        bool json;
        // The @ stands for the link's path, which is known only once the case runs.
        std::string lost, back; // what the two events carry after the time stamp
    } cases[] = {
        {false, " lost @: the line hung up", " back @"},
        {true, "\"event\":\"lost\",\"time\":\"", "\"event\":\"back\",\"time\":\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json ? "--json" : "text");
        Link link;
        auto first = std::make_unique<Peer>([](const std::string& frame, size_t) {
            return frame == "~00250027\r" ? reply_ok() : reply_data("12345678");
        });
        link.point_to(first->path());
        char out_name[] = "/tmp/kestrelctl-watch-out-XXXXXX";
        // The test needs a file whose name it knows, to read it while the watch still writes;
        // Running keeps its own to itself. slurp opens the file anew, so reading does not move the
        // offset the child writes at.
        const int out_fd = mkstemp(out_name);
        Spawn run{{"--device", link.path, "h4100", "watch", "--interval", "10", "--reconnect"}};
        if (c.json) run.args.insert(run.args.begin(), "--json");
        run.out_fd = out_fd;
        Running watch(run);
        ASSERT_TRUE(first->wait_frames(3, 20s));
        // The pty's number is free once it hangs up, and another process on the
        // machine may get it at once: the link leads nowhere meanwhile.
        link.point_to(link.dir + "/gone");
        first->hang_up();
        ASSERT_TRUE(wait_for_line(out_name, c.json ? "\"lost\"" : " lost ", 20s));
        std::this_thread::sleep_for(1500ms); // a reopen or two finds nothing
        Peer second([](const std::string& frame, size_t) {
            return frame == "~00250027\r" ? reply_ok() : reply_data("AABBCCDD");
        });
        // Done only when the second peer is up, so that a reopen through the link finds a reader
        // that answers.
        link.point_to(second.path());
        ASSERT_TRUE(wait_for_line(out_name, "AABBCCDD", 20s));
        const Outcome r = watch.stop(SIGTERM);
        close(out_fd);
        const std::string out = slurp(out_name);
        unlink(out_name);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(second.frames().at(0), "~00250027\r"); // the field goes on again
        std::vector<std::string> kinds;
        for (const auto& line : lines_of(out)) {
            for (const char* kind : {"arrived", "left", "lost", "back"})
                if (line.find(kind) != std::string::npos) kinds.push_back(kind);
        }
        // The first tag gets no departure at the loss. It is still held as present when the reader
        // is back, and leaves only when the second reader's first data differs from it.
        EXPECT_EQ(kinds, (std::vector<std::string>{"arrived", "lost", "back", "left", "arrived"}))
            << out;
        std::string lost = c.lost, back = c.back;
        for (std::string* t : {&lost, &back})
            if (const auto at = t->find('@'); at != std::string::npos) t->replace(at, 1, link.path);
        EXPECT_NE(out.find(lost), std::string::npos) << out;
        EXPECT_NE(out.find(back), std::string::npos) << out;
        if (c.json) {
            EXPECT_NE(out.find("\"device\":\"" + link.path +
                               "\",\"errno\":\"EIO\",\"reason\":"
                               "\"the line hung up\"}"),
                      std::string::npos)
                << out;
        }
    }
}

} // namespace
