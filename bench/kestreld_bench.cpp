/*
 * Measures what a call costs when it goes through a daemon process rather than a directly held
 * port, using simulated readers on both sides. The readers are created first and the daemon is
 * started on their device paths; later stages find it through its Unix socket and through
 * environment variables set in this process, which forked clients and shell commands inherit. The
 * stages run one after another, because ports 7 and 8 are bound to different devices in turn and
 * are closed before the next use. Results collect in one KestreldCosts whose numbers mostly start
 * as NAN, so a stage that gives up early leaves its figures visibly unmeasured.
 */
#include "kestreld_bench.h"

#include "kestrel.h"
#include "virtual_reader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The data a read of block 5 has to return for shared_clients to count it as good.
const uint8_t word5[4] = {0x05, 0xFA, 0x45, 0xC5};

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values: with 10 samples it is index 5, the sixth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

std::unique_ptr<sim::VirtualReader> reader(unsigned pace_baud) {
    sim::Options o;
    o.pace_baud = pace_baud;
    auto r = std::make_unique<sim::VirtualReader>(o);
    r->with_model([](sim::ReaderModel& m) { m.rf = true; });
    return r;
}

int connect_to(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated;
    // a longer one is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    return -1;
}

// kestreld in a process of its own, from a config in a folder of its own.
class Daemon {
  public:
    explicit Daemon(const std::string& readers) {
        // mkdtemp fills in the XXXXXX in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kestreld-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        socket_ = dir_ + "/kestreld.sock";
        const std::string config = dir_ + "/kestreld.conf";
        std::ofstream(config) << "socket = \"" << socket_ << "\"\n" << readers;
        // Has to come before the spawn, which hands this process's environ to the daemon.
        setenv("KESTREL_LOCK_DIR", "", 1);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string program = KESTRELD_PROGRAM, c = "--config", f = config, fg = "--foreground";
        char* argv[] = {program.data(), c.data(), f.data(), fg.data(), nullptr};
        // posix_spawn returns an error number and may leave the pid unspecified, so it is put back
        // to -1; the wait below and the destructor then skip it.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        const auto end = Clock::now() + 10s;
        // Being up means the socket accepts a connection. It is tried about every 10 ms for at
        // most 10 s; without a child the loop body never runs and up_ stays false.
        for (int fd; pid_ > 0 && Clock::now() < end; std::this_thread::sleep_for(10ms))
            if ((fd = connect_to(socket_)) >= 0) {
                close(fd);
                up_ = true;
                break;
            }
    }
    // The child is reaped before its folder goes, so it is no longer using the socket or config
    // when they are removed.
    ~Daemon() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        // Only a path with the expected prefix reaches rm -rf; when mkdtemp failed, dir_ is empty
        // and nothing is deleted.
        if (dir_.rfind("/tmp/kestreld-bench-", 0) == 0)
            std::system(("rm -rf -- '" + dir_ + "'").c_str());
    }
    bool up() const { return up_; }
    const std::string& socket() const { return socket_; }

  private:
    pid_t pid_ = -1;
    bool up_ = false;
    std::string dir_, socket_;
};

// Seconds per call over `count` calls on `port`, NAN when one was wrong.
double per_call(const std::function<bool(int32_t)>& read_word, int32_t port, int count) {
    // The call stands to the left of && below, so it is still made after a wrong answer and every
    // round does the same amount of work.
    bool ok = true;
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i)
        ok = read_word(port) && ok;
    const double s = since(t0) / count;
    return ok ? s : NAN;
}

struct Tally {
    long good = 0, busy = 0, wrong = 0;
};

// `clients` processes, each with a shared port on COM8, calling back to back
// for `seconds`; what they got.
Tally shared_clients(int clients, double seconds) {
    int out[2];
    if (pipe(out) != 0) return {};
    std::vector<pid_t> pids;
    // One deadline, fixed before the first fork, so all clients stop together; the time spent
    // forking and opening ports comes out of it.
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; i < clients; ++i) {
        const pid_t pid = fork();
        if (pid == 0) { // the library only: it allocates nothing
            Tally t;
            const int32_t port = PortOpen(7, 9600);
            while (port >= 0 && Clock::now() < end) {
                uint8_t data[4];
                // Cleared before each call, so an EBUSY left by an earlier one cannot be counted
                // again.
                errno = 0;
                const uint16_t r = rd_h4150_block(port, 5, data);
                // A call that reports success with other bytes falls through to wrong, since busy
                // needs a nonzero result.
                if (r == 0 && std::memcmp(data, word5, 4) == 0)
                    ++t.good;
                else if (r != 0 && errno == EBUSY)
                    ++t.busy;
                else
                    ++t.wrong;
            }
            if (port < 0) t.wrong = -1;
            (void)!write(out[1], &t, sizeof t);
            // Leaves without running exit handlers or flushing stdio buffers copied from the
            // parent.
            _exit(0);
        }
        pids.push_back(pid);
    }
    // The parent's write end must be closed, or the read loop below would never see end of file
    // once the clients have exited.
    close(out[1]);
    Tally sum;
    Tally t;
    while (read(out[0], &t, sizeof t) == static_cast<ssize_t>(sizeof t)) {
        sum.good += t.good;
        sum.busy += t.busy;
        // A client whose port did not open sends -1, which counts as one wrong outcome instead of
        // lowering the sum.
        sum.wrong += t.wrong < 0 ? 1 : t.wrong;
    }
    close(out[0]);
    for (const pid_t p : pids)
        waitpid(p, nullptr, 0);
    return sum;
}

// Seconds from each change of the tag to the subscriber's line for it.
void event_latency(sim::VirtualReader& watched, const std::string& socket, KestreldCosts& c) {
    const int fd = connect_to(socket);
    if (fd < 0) return;
    const std::string ask = "{\"class\":\"watch\",\"readers\":[\"watched\"]}\n";
    (void)!write(fd, ask.data(), ask.size());
    std::string buffer;
    // Until a line with `what`, or 2 s.
    const auto wait_line = [&](const char* what) {
        // The deadline covers the whole wait, however many other lines arrive meanwhile. Those
        // lines are consumed, while an incomplete one stays in buffer for the next read or call.
        const auto end = Clock::now() + 2s;
        for (;;) {
            if (const size_t nl = buffer.find('\n'); nl != std::string::npos) {
                const bool found = buffer.substr(0, nl).find(what) != std::string::npos;
                buffer.erase(0, nl + 1);
                if (found) return true;
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<size_t>(n));
        }
    };
    // Starts without a tag, so that the first step, an arrival, is a real change. The pause spans
    // five 100 ms poll intervals; a line caused by this change is skipped by the first wait.
    watched.with_model([](sim::ReaderModel& m) { m.h4100_present = false; });
    std::this_thread::sleep_for(500ms);
    // A fixed seed gives the same delays on every run.
    std::mt19937 random(26);
    std::vector<double> arrivals, departures;
    for (int i = 0; i < 20; ++i) {
        // At another phase of the poll each time.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 100000));
        const bool arrive = i % 2 == 0;
        // Taken before the model changes, so the figure includes the wait for the next poll.
        const auto t0 = Clock::now();
        watched.with_model([arrive](sim::ReaderModel& m) { m.h4100_present = arrive; });
        if (!wait_line(arrive ? "\"arrived\"" : "\"left\"")) break;
        (arrive ? arrivals : departures).push_back(since(t0));
    }
    close(fd);
    // A missed line ends the loop early and leaves all four figures NAN. Past this point each list
    // holds 10 samples, so max_element has something to point at.
    if (arrivals.size() + departures.size() < 20) return;
    c.arrival_median = median(arrivals);
    c.arrival_worst = *std::max_element(arrivals.begin(), arrivals.end());
    c.departure_median = median(departures);
    c.departure_worst = *std::max_element(departures.begin(), departures.end());
}

} // namespace

KestreldCosts measure_kestreld(const std::function<bool(int32_t)>& read_word,
                               const std::function<double(const std::string&)>& run_once) {
    KestreldCosts c;
    // The direct side and the daemon get separate readers, so neither opens the other's device.
    // They are declared before the daemon and so destroyed after it has stopped.
    auto instant = reader(0), instant_via = reader(0), paced = reader(9600),
         paced_via = reader(9600), watched = reader(0);
    c.interval = 0.1;
    const Daemon daemon("[reader.instant]\ndevice = \"" + instant_via->path() +
                        "\"\n[reader.paced]\ndevice = \"" + paced_via->path() +
                        "\"\n[reader.watched]\ndevice = \"" + watched->path() +
                        "\"\nwatch = \"h4100\"\ninterval_ms = 100\n");
    if (!daemon.up()) {
        c.skipped = "kestreld did not start";
        return c;
    }
    setenv("KESTREL_SOCKET", daemon.socket().c_str(), 1);
    // k is the number in the variable's name, while PortOpen counts from zero: 8 sets KESTREL_COM8
    // and opens port 7, the one shared_clients uses.
    const auto open = [](unsigned k, const std::string& device) {
        setenv(("KESTREL_COM" + std::to_string(k)).c_str(), device.c_str(), 1);
        return PortOpen(static_cast<int32_t>(k) - 1, 9600);
    };

    // Held handles side by side, alternating rounds; medians.
    for (const bool is_paced : {false, true}) {
        const int32_t direct = open(7, (is_paced ? paced : instant)->path());
        const int32_t via = open(8, is_paced ? "kestreld:paced" : "kestreld:instant");
        if (direct < 0 || via < 0) {
            c.skipped = "a port did not open";
            return c;
        }
        // Paced calls are slow, so they get 5 rounds of 10, against 7 rounds of 1000; both round
        // counts are odd, so the median is a true middle value.
        const int count = is_paced ? 10 : 1000, rounds = is_paced ? 5 : 7;
        read_word(direct); // the first call's probe, out of the way
        read_word(via);
        std::vector<double> d, v;
        for (int r = 0; r < rounds; ++r) {
            d.push_back(per_call(read_word, direct, count));
            v.push_back(per_call(read_word, via, count));
        }
        (is_paced ? c.paced_direct : c.instant_direct) = median(d);
        (is_paced ? c.paced_via : c.instant_via) = median(v);
        // Both ports are released here because the next pass binds the same numbers to other
        // devices, and kestrelctl later opens the instant reader itself.
        PortClose(direct);
        PortClose(via);
    }

    // kestrelctl, a whole process each time: direct (its open's probe) and through kestreld.
    std::vector<double> cd, cv;
    for (int r = 0; r < 11; ++r) {
        cd.push_back(run_once(std::string(KESTRELCTL_PROGRAM) + " --device " + instant->path() +
                              " h4150 read 5 > /dev/null"));
        cv.push_back(run_once(std::string(KESTRELCTL_PROGRAM) +
                              " --device kestreld:instant h4150 read 5 > /dev/null"));
    }
    c.ctl_direct = median(cd);
    c.ctl_via = median(cv);

    // One shared client, then ten, on the paced reader.
    setenv("KESTREL_COM8", "kestreld:paced?shared", 1);
    const double seconds = 3;
    const Tally one = shared_clients(1, seconds);
    const Tally ten = shared_clients(10, seconds);
    c.one_rate = static_cast<double>(one.good) / seconds;
    c.ten_rate = static_cast<double>(ten.good) / seconds;
    c.ten_busy = ten.busy;
    // A lone client has nobody to compete with, so its busy answers count as wrong too.
    c.ten_wrong = ten.wrong + one.wrong + one.busy;

    event_latency(*watched, daemon.socket(), c);
    unsetenv("KESTREL_SOCKET");
    return c;
}

} // namespace bench
