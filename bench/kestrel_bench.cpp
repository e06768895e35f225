// kestrel_bench: the library's round trips against the floor that the pty
// allows (the same bytes with bare write/poll/read), against pyserial, and
// against the wire's own pace; and proof that no library call allocates.
// Prints one table; fails when a library call touched the heap.
#include "frame.h"
#include "kestrel.h"
#include "kestreld_bench.h"
#include "network_bench.h"
#include "port_handles.h"
#include "transaction.h"
#include "virtual_reader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

// ---- Counting allocator ---------------------------------------------------
// Counts only on the thread that is inside a library call; the virtual reader
// runs on threads (or in a process) of its own and is never counted.

namespace {
// A plain bool needs no run-time initialiser, so malloc can read it at any time, even before main
// has begun.
thread_local bool in_library = false;
// Atomic because more than one thread sets the flag: rd_block runs on the main thread,
// every_export on the thread that stack_used starts. Relaxed order is enough, since main reads the
// total after that thread has been joined.
std::atomic<long> library_allocations{0};

// Runs inside malloc itself, so it must never allocate.
void note_allocation() {
    if (in_library) library_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Runs one library call with counting on.
template <class F> auto lib(F f) {
    in_library = true;
    const auto r = f();
    in_library = false;
    return r;
}
} // namespace

extern "C" {
// glibc's own entry points. The replacements below forward to them, since calling malloc from
// malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

// A definition in the program takes the place of the C library's, so allocations made through
// operator new or inside other libraries pass through here too.
void* malloc(size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
// The product n * size is not formed here; catching its overflow is left to glibc.
void* calloc(size_t n, size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
// Counts once per call, whether the block grows, shrinks or stays where it is.
void* realloc(void* p, size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
// The two aligned variants below come through here, so each of them is counted exactly once.
void* memalign(size_t align, size_t n) {
    note_allocation();
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
    return memalign(align, n);
}
// Reports failure through its return value instead of errno, as POSIX has it.
int posix_memalign(void** out, size_t align, size_t n) {
    *out = memalign(align, n);
    return *out != nullptr ? 0 : ENOMEM;
}
// Not counted, since giving memory back is no allocation. It has to be replaced along with the
// others so that blocks go back to the allocator they came from.
void free(void* p) {
    __libc_free(p);
}
}

namespace {

// ---- Set-up ---------------------------------------------------------------

constexpr uint8_t word = 5;
// The literal has a thirteenth byte, its terminating null, which must not go on the wire; writers
// use frame_chars and not sizeof.
const uint8_t word_frame[] = "~002202058B\r"; // rd_h4150_block(port, 5, ...)
// Together 30 characters per word read, the figure that the wire times in main are built on.
constexpr uint32_t frame_chars = 12, reply_chars = 18;
// What the virtual tag holds in word 5. It follows the pattern that main uses to fill area: w, ~w,
// 0x40 | w, 0xC0 ^ w with w = 5.
const uint8_t word5[4] = {0x05, 0xFA, 0x45, 0xC5};

// The environment variables count from 1 and PortOpen from 0, so open_on(2, ...) sets KESTREL_COM2
// and opens index 1. An existing value is overwritten, which lets a number serve another device
// once its port is closed. Failure ends the program with status 2, apart from the 1 that main
// returns for failed measurements.
int32_t open_on(unsigned k, const std::string& device, uint32_t baud) {
    const std::string name = "KESTREL_COM" + std::to_string(k);
    setenv(name.c_str(), device.c_str(), 1);
    const int32_t port = PortOpen(k - 1, baud);
    if (port < 0) {
        std::fprintf(stderr, "kestrel_bench: cannot open %s\n", device.c_str());
        std::exit(2);
    }
    return port;
}

// Switches the field on in the model directly, so word reads succeed without a PowerOn first. With
// both arguments at 0 the reader answers at once.
std::unique_ptr<sim::VirtualReader> reader_with_rf(unsigned pace_baud = 0,
                                                   unsigned latency_ms = 0) {
    sim::Options o;
    o.pace_baud = pace_baud;
    o.latency_ms = latency_ms;
    auto r = std::make_unique<sim::VirtualReader>(o);
    r->with_model([](sim::ReaderModel& m) { m.rf = true; });
    return r;
}

// The kestrel-sim program in a process of its own, for the pyserial comparison.
struct SimProcess {
    pid_t pid = -1;
    std::string path;

    SimProcess() {
        // The child writes the path of its pty as its first line of output; this pipe carries that
        // line back.
        int out[2];
        if (pipe(out) != 0) std::exit(2);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Makes the pipe's write end the child's standard output.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char* argv[] = {const_cast<char*>(KESTREL_SIM_PROGRAM), nullptr};
        if (posix_spawn(&pid, KESTREL_SIM_PROGRAM, &fa, nullptr, argv, environ) != 0) {
            std::fprintf(stderr, "kestrel_bench: cannot start %s\n", KESTREL_SIM_PROGRAM);
            std::exit(2);
        }
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its own copy of the write end. Otherwise a child that exits without
        // printing a line would leave the read below waiting forever instead of seeing end of
        // file.
        close(out[1]);
        char c;
        // One byte at a time, so that nothing past the newline is consumed. An early end of file
        // leaves path short or empty.
        while (read(out[0], &c, 1) == 1 && c != '\n')
            path += c;
        close(out[0]);
    }
    ~SimProcess() {
        // The signal asks the program to stop; waitpid then collects it, so no zombie remains.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// ---- The exchanges --------------------------------------------------------

// The floor: the same 12 characters out and 18 in, with nothing but the calls
// the transfer needs.
bool bare_exchange(int fd) {
    uint8_t reply[reply_chars];
    if (write(fd, word_frame, frame_chars) != static_cast<ssize_t>(frame_chars)) return false;
    // A reply can arrive in several pieces, so reads add up until 18 characters are in. Each read
    // asks for no more than what is still missing, which keeps it inside the buffer.
    size_t got = 0;
    while (got < reply_chars) {
        pollfd p{fd, POLLIN, 0};
        // The one second limit applies to each wait, not to the whole reply; silence for that long
        // counts as failure.
        if (poll(&p, 1, 1000) <= 0) return false;
        const ssize_t n = read(fd, reply + got, reply_chars - got);
        if (n > 0) got += static_cast<size_t>(n);
    }
    // Looks at the first character alone. Checking more would add work to the floor that the
    // library is measured against.
    return reply[0] == '~';
}

// Succeeds when the call returns 0 and the bytes are those of word 5, so a reply that is well
// formed but wrong also fails a benchmark. Just the library call is inside lib; the comparison is
// not counted.
bool rd_block(int32_t port) {
    uint8_t data[4];
    const uint16_t r = lib([&] { return rd_h4150_block(port, word, data); });
    return r == 0 && std::memcmp(data, word5, 4) == 0;
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Side by side: every iteration runs the library's call and its reference, in
// alternating order; counters "kestrel" and "reference" are seconds per call.
template <class K, class R> void side_by_side(benchmark::State& s, K kestrel, R reference) {
    double tk = 0, tr = 0;
    int64_t n = 0;
    for (auto _ : s) {
        bool ok = true;
        for (int half = 0; half < 2; ++half) {
            // On even n the library goes first, on odd n the reference: n = 0 gives true then
            // false, n = 1 gives false then true. Neither side always gains from running second.
            const bool library_now = (half == 0) == (n % 2 == 0);
            const auto t0 = Clock::now();
            // The call stands before ok in the expression so that it runs even when the other half
            // has already failed.
            ok = (library_now ? kestrel() : reference()) && ok;
            (library_now ? tk : tr) += since(t0);
        }
        ++n;
        if (!ok) {
            s.SkipWithError("wrong reply");
            // Leaves without setting the counters, so a run with a wrong reply contributes no
            // figures.
            return;
        }
    }
    s.counters["kestrel"] = tk / static_cast<double>(n);
    s.counters["reference"] = tr / static_cast<double>(n);
}

// ---- Results --------------------------------------------------------------

struct Pair {
    // NAN marks a result that never came. duration prints it as "failed", and any goal compared
    // with it comes out as missed, because comparisons with NAN are false.
    double kestrel = NAN, reference = NAN;
};

// Keeps the median over each benchmark's repetitions.
class Collect : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // An error is printed at once and remembered for the exit status; the table alone
            // would just show "failed".
            if (r.error_occurred) {
                std::fprintf(stderr, "kestrel_bench: %s: %s\n", r.run_name.function_name.c_str(),
                             r.error_message.c_str());
                failed = true;
            }
            // The mean, the deviation and single repetitions are passed over.
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            // function_name is the name given at registration without the suffixes for minimum
            // time or repetitions, so main can look results up under names such as "paced/9600".
            Pair& p = results[r.run_name.function_name];
            // side_by_side sets both counters or neither, so testing one is enough. The paced
            // benchmarks set none and take the other branch.
            if (r.counters.count("kestrel")) {
                p.kestrel = r.counters.at("kestrel");
                p.reference = r.counters.at("reference");
            } else {
                // The adjusted time is per iteration in the benchmark's own unit; dividing by
                // units per second gives seconds. A reading of 31.25 in milliseconds becomes 31.25
                // / 1000 = 0.03125.
                p.kestrel = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            }
        }
    }
    std::map<std::string, Pair> results;
    bool failed = false;
};

// Takes what follows the colon and one space on the first "model name" line. Systems whose cpuinfo
// has no such line get "unknown".
std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

std::string duration(double s) {
    char b[32];
    // Has to come first: NAN fails both comparisons below and would otherwise be printed as
    // nanoseconds.
    if (std::isnan(s)) return "failed";
    if (s >= 1e-3)
        std::snprintf(b, sizeof b, "%.3f ms", s * 1e3);
    else if (s >= 1e-6)
        std::snprintf(b, sizeof b, "%.1f us", s * 1e6);
    else
        std::snprintf(b, sizeof b, "%.1f ns", s * 1e9);
    return b;
}

// Formats a ratio, so 1.046 becomes "1.05x" with the default two digits.
std::string times(double x, int digits = 2) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*fx", digits, x);
    return b;
}

// A goal of "-" marks a row for information; print_table then leaves the verdict blank and ignores
// met.
struct Row {
    std::string what, kestrel, reference, ratio, goal;
    bool met;
};

void print_table(const std::vector<Row>& rows) {
    // Shared by the heading and the rows, so the columns line up. Longer text is not cut; it
    // pushes the rest of its line to the right.
    const char* format = "%-47s %-11s %-38s %-8s %-10s %s\n";
    std::printf(format, "measure", "kestrel", "reference", "ratio", "goal", "");
    for (const Row& r : rows)
        std::printf(format, r.what.c_str(), r.kestrel.c_str(), r.reference.c_str(), r.ratio.c_str(),
                    r.goal.c_str(),
                    r.goal == "-" ? ""
                    : r.met       ? "met"
                                  : "MISSED");
}

// ---- pyserial -------------------------------------------------------------

struct Cost {
    double wall = NAN, cpu = NAN; // seconds per exchange
};

// Counts the calling thread alone, so time spent in other threads or waiting in poll does not
// enter.
double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Opens and closes the port within the round, so the device is free when the pyserial round takes
// its turn.
Cost kestrel_rounds(const std::string& device, int count) {
    const int32_t port = open_on(2, device, 9600);
    // For 3000 exchanges this is 300 first. They also absorb the probe that a fresh handle sends,
    // which would otherwise fall into the timed part.
    for (int i = 0; i < count / 10; ++i)
        rd_block(port); // warm-up, as the script does
    const double cpu0 = thread_cpu();
    const auto t0 = Clock::now();
    bool ok = true;
    for (int i = 0; i < count; ++i)
        ok = rd_block(port) && ok;
    Cost c{since(t0) / count, (thread_cpu() - cpu0) / count};
    PortClose(port);
    // One wrong reply voids the whole round, which is then returned as NAN.
    return ok ? c : Cost{};
}

// The script prints two numbers, wall and CPU time per exchange in nanoseconds. If it cannot start
// or prints anything else, the result stays NAN.
Cost pyserial_round(const std::string& device, int count) {
    // The environment variable takes precedence over the interpreter chosen at build time.
    const char* python = std::getenv("KESTREL_BENCH_PYTHON");
    const std::string cmd = std::string(python ? python : KESTREL_PYTHON) + " " +
                            KESTREL_PYSERIAL_SCRIPT + " " + device + " " + std::to_string(count);
    Cost c;
    if (FILE* out = popen(cmd.c_str(), "r")) {
        double wall = 0, cpu = 0;
        if (std::fscanf(out, "%lf %lf", &wall, &cpu) == 2) c = {wall * 1e-9, cpu * 1e-9};
        pclose(out);
    }
    return c;
}

// Seconds for one run of a program to its exit (0 status), or NAN.
double run_once(const std::string& cmd) {
    const auto t0 = Clock::now();
    const int status = std::system(cmd.c_str());
    const double s = since(t0);
    return status == 0 ? s : NAN;
}

// kestrelctl reading word 5 once, a whole process each time (a fresh handle:
// its probe included), beside the smallest pyserial program doing the same;
// alternating, medians of rounds.
std::pair<double, double> kestrelctl_versus_pyserial(const std::string& device, int rounds) {
    const char* python = std::getenv("KESTREL_BENCH_PYTHON");
    // The output is discarded, so printing to a terminal does not enter the time. What is measured
    // includes the shell that std::system starts, on both sides alike.
    const std::string ctl =
        std::string(KESTRELCTL_PROGRAM) + " --device " + device + " h4150 read 5 > /dev/null";
    const std::string py =
        std::string(python ? python : KESTREL_PYTHON) + " " + KESTREL_PYSERIAL_ONCE + " " + device;
    std::vector<double> k, p;
    for (int i = 0; i < rounds; ++i) {
        k.push_back(run_once(ctl));
        p.push_back(run_once(py));
    }
    std::sort(k.begin(), k.end());
    std::sort(p.begin(), p.end());
    // The middle of the sorted times: with 11 rounds this is index 5, the sixth. rounds must be at
    // least 1, or there is no element to take.
    return {k[k.size() / 2], p[p.size() / 2]};
}

// Alternating rounds against the same kestrel-sim process; medians of five.
std::pair<Cost, Cost> versus_pyserial(const std::string& device) {
    std::vector<Cost> k, p;
    for (int round = 0; round < 5; ++round) {
        k.push_back(kestrel_rounds(device, 3000));
        p.push_back(pyserial_round(device, 3000));
    }
    // Wall and CPU times are sorted apart, so the two medians can come from different rounds.
    const auto median = [](std::vector<Cost> v) {
        Cost m;
        std::vector<double> w, c;
        for (const Cost& x : v)
            w.push_back(x.wall), c.push_back(x.cpu);
        std::sort(w.begin(), w.end());
        std::sort(c.begin(), c.end());
        m.wall = w[w.size() / 2];
        m.cpu = c[c.size() / 2];
        return m;
    };
    return {median(k), median(p)};
}

// ---- A USB adapter's latency timer ------------------------------------------
// A 29-word read (read_h4150_buffer of 116 bytes: 29 exchanges of 12 characters
// out and 18 back) through an emulated FTDI adapter, against what that adapter
// predicts: the wire time plus what it holds back of every reply.

constexpr unsigned adapter_packet = 62; // payload bytes of a full-speed FTDI packet

// When the adapter hands over the last of n reply bytes, the first arriving
// one character time after the reply starts: bytes wait until `latency` has
// passed since the first one held, or until a packet is full.
double last_delivery(unsigned n, double character, double latency) {
    double last = 0;
    for (unsigned i = 0; i < n;) {
        // Byte i is complete after i + 1 character times. The timer starts with the first byte of
        // each batch, not with the reply.
        const double first = (i + 1) * character, flush = first + latency;
        unsigned j = i + 1;
        // j ends one past the last byte of the batch: it stops at the end of the reply, at a full
        // packet, or at the first byte that would arrive after the flush.
        while (j < n && j - i < adapter_packet && (j + 1) * character <= flush)
            ++j;
        // A full packet leaves as soon as its last byte is in; a shorter one waits for the timer,
        // even when no more bytes will come.
        last = j - i == adapter_packet ? j * character : flush;
        i = j;
    }
    return last;
}

struct AdapterRow {
    unsigned baud, latency_ms;
    double measured = NAN, predicted = NAN, wire = NAN; // seconds per 29-word read
};

AdapterRow adapter_read(unsigned baud, unsigned latency_ms) {
    AdapterRow row{baud, latency_ms};
    // Ten bit times per character: a start bit, eight data bits and a stop bit.
    const double character = 10.0 / baud, latency = latency_ms / 1000.0;
    const double frame = 12 * character, reply = 18 * character;
    // At 9600 baud this is 29 x 30 characters, or 906.25 ms, whatever the latency.
    row.wire = 29 * (frame + reply);
    // Only replies are held back, so the latency enters once per exchange: at 9600 baud and 16 ms,
    // 29 x (12.5 + 33.71) ms, about 1.34 s.
    row.predicted = 29 * (frame + last_delivery(18, character, latency));

    auto reader = reader_with_rf(baud, latency_ms);
    const int32_t port = open_on(7, reader->path(), baud);
    uint8_t out[116];
    std::vector<double> runs;
    for (int i = 0; i < 4; ++i) {
        const auto t0 = Clock::now();
        const bool ok = read_h4150_buffer(port, 0, 116, out) == 0;
        // The first run also carries the fresh handle's probe, which the prediction leaves out.
        if (i > 0 && ok) runs.push_back(since(t0)); // the first warms up
    }
    PortClose(port);
    // All three timed runs must have succeeded; otherwise measured stays NAN. The middle one of
    // the sorted three is the median.
    if (runs.size() == 3) {
        std::sort(runs.begin(), runs.end());
        row.measured = runs[1];
    }
    return row;
}

// ---- The virtual reader's memory under noise ---------------------------------

// Peak resident size of a process, in KiB.
long peak_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// 50 MiB of random bytes into kestrel-sim (half frames, frames that do not
// parse, and their replies, which a thread here drains), then one frame whose
// reply shows that all of it was taken. Peak RSS before and after.
std::pair<long, long> sim_memory_under_noise(const SimProcess& sim) {
    const long before = peak_rss_kib(sim.pid);
    // O_NOCTTY keeps the pty from becoming this process's controlling terminal.
    const int fd = open(sim.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {before, -1};
    termios t{};
    tcgetattr(fd, &t);
    // Without raw mode the terminal layer would echo, translate carriage returns and act on
    // control characters, and random bytes contain all of these.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    // Set from both sides: by the drain thread when the final reply is seen, and by this function
    // to stop the thread after a timeout.
    std::atomic<bool> done{false};
    // Replies have to be read while the noise is being written. If they piled up, the pty's buffer
    // would fill, the simulator could stall on its own output and stop reading, and the writes
    // below would then block as well.
    std::thread drain([&] {
        std::string tail;
        char buf[4096];
        while (!done) {
            pollfd p{fd, POLLIN, 0};
            // The 100 ms limit brings the thread back to test done when the line is silent.
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) continue;
            tail.append(buf, static_cast<size_t>(n));
            if (tail.find("~00000020\r") != std::string::npos) done = true;
            // Keeps the last 32 bytes, more than the 10 characters searched for, so a reply split
            // between two reads is still found while the buffer stays small.
            if (tail.size() > 64) tail.erase(0, tail.size() - 32);
        }
    });
    uint64_t x = 88172645463325252ull; // xorshift: the same noise every run
    std::vector<char> chunk(64 * 1024);
    // 50 MiB in pieces of 64 KiB makes exactly 800 chunks.
    for (size_t sent = 0; sent < (size_t{50} << 20); sent += chunk.size()) {
        for (char& c : chunk) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x >> 56);
        }
        // A write may take just part of the chunk, so the loop goes on from where it stopped; a
        // failed write is tried again.
        for (size_t off = 0; off < chunk.size();) {
            const ssize_t n = write(fd, chunk.data() + off, chunk.size() - off);
            if (n > 0) off += static_cast<size_t>(n);
        }
    }
    // The leading CR ends any half frame that the noise left open, so the frame after it is read
    // on its own. The length leaves out the terminating null.
    const char power_on[] = "\r~00250027\r";
    (void)!write(fd, power_on, sizeof power_on - 1);
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!done && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Must be read before done is forced to true below, or a timeout would look like success.
    const bool finished = done;
    done = true;
    drain.join();
    // Closed after the join, because the drain thread still polls and reads this descriptor until
    // then.
    close(fd);
    return {before, finished ? peak_rss_kib(sim.pid) : -1};
}

// ---- Every export once: allocations and the stack it takes -------------------

void every_export(const std::string& device) {
    // Kept outside lib because setenv may allocate on its own account. The variable's 8 goes with
    // index 7 in the next line.
    setenv("KESTREL_COM8", device.c_str(), 1);
    const int32_t p = lib([] { return PortOpen(7, 9600); });
    uint8_t b4[4] = {1, 2, 3, 4}, area[116] = {}, eep[8] = {};
    char text[8];
    lib([&] { return HexToAsc(b4, text, 4); });
    lib([&] { return AscToHex(text, b4, 4); });
    lib([&] { return PowerOn(p); });
    lib([&] { return dv_beep(p, 1); });
    lib([&] { return get_status(p); });
    lib([&] { return PowerOff(p); });
    // Switched on again after PowerOff, so that the tag calls below find the field on.
    lib([&] { return PowerOn(p); });
    lib([&] { return rd_h4150_block(p, 5, b4); });
    lib([&] { return rdsn_h4150(p, b4); });
    lib([&] { return rdid_h4150(p, b4); });
    lib([&] { return rdpw_h4150(p, b4); });
    lib([&] { return rdcw_h4150(p, b4); });
    lib([&] { return csc_h4150(p, b4); });
    lib([&] { return write_h4150_password(p, b4, b4); });
    lib([&] { return write_h4150_block(p, 5, b4); });
    lib([&] { return write_h4150_ptword(p, b4); });
    lib([&] { return write_h4150_ctword(p, b4); });
    lib([&] { return write_byte(p, 5, 1, 0x55); });
    lib([&] { return write_h4150_buffer(p, 1, 114, area); });
    lib([&] { return read_h4150_buffer(p, 0, 116, area); });
    lib([&] { return read_eep_buffer(p, 3, 0, 8, eep); });
    lib([&] { return write_eep_buffer(p, 3, 0, 8, eep); });
    lib([&] { return Em4469_ReadBlock(p, 5, b4); });
    lib([&] { return Em4469_WriteBlock(p, 5, b4); });
    lib([&] { return Em4469_Login(p, b4); });
    lib([&] { return read_h4100(p, b4); });
    lib([&] { return PortClose(p); });
}

// Bytes of stack that f used, on a thread whose stack starts out painted.
size_t stack_used(void (*f)(void*), void* arg) {
    constexpr size_t size = 1 << 20;
    void* stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Writing the whole area gives each byte a known value, so the ones still holding it
    // afterwards show how far the stack never reached.
    std::memset(stack, 0xA5, size);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Takes the lowest address of the area, although the stack grows down from its top.
    pthread_attr_setstack(&attr, stack, size);
    // A thread takes a single pointer, so function and argument travel together. The struct lives
    // in this frame, which is valid because the thread is joined before the function returns.
    struct Call {
        void (*f)(void*);
        void* arg;
    } call{f, arg};
    pthread_t t;
    pthread_create(
        &t, &attr,
        [](void* c) -> void* {
            static_cast<Call*>(c)->f(static_cast<Call*>(c)->arg);
            return nullptr;
        },
        &call);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    const auto* bytes = static_cast<const uint8_t*>(stack);
    // Counted upwards from the low end, where the stack would arrive last. The first changed byte
    // marks its deepest point: if 1,040,000 of the 1,048,576 bytes are untouched, 8,576 were used.
    size_t untouched = 0;
    while (untouched < size && bytes[untouched] == 0xA5)
        ++untouched;
    munmap(stack, size);
    return size - untouched;
}

// The examination alone (checksum, length field, CR, status, decode) of a
// good reply, seconds per reply.
double examination_cost() {
    // A good reply to a read of word 5: 18 characters with the CR, carrying the bytes 05 FA 45 C5.
    const char* text = "~00000805FA45C5F5\r";
    uint8_t reply[kestrel::frame_length(kestrel::max_reply_data)];
    std::memcpy(reply, text, 18);
    uint8_t data[4];
    const kestrel::Exchange x{
        kestrel::cmd_h4150_read, &word, 1, data, 4, kestrel::StatusReport::as_status_byte};
    constexpr int rounds = 1000000;
    unsigned sum = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        // Together with ClobberMemory below, this makes the compiler assume that the reply may
        // have changed, so the check is really done in each round and not once for the whole loop.
        benchmark::DoNotOptimize(reply);
        // The sum keeps the results in use, and a nonzero one at the end shows that some check
        // failed.
        sum += kestrel::check_reply(reply, 18, x).result;
        benchmark::ClobberMemory();
    }
    const double s = since(t0) / rounds;
    return sum == 0 ? s : NAN;
}

// The call after a failure (a spoiled reply) drains the line until it is
// quiet, and listens once more after its own reply: seconds for that call,
// and for the next, which is in step again.
struct Recovery {
    double after = NAN, in_step = NAN;
};

Recovery recovery_cost(sim::VirtualReader& reader, int32_t port) {
    constexpr int rounds = 10;
    // The totals start at 0 here in place of the NAN defaults; an early return gives a fresh
    // Recovery, and so NAN again.
    Recovery r{0, 0};
    for (int i = 0; i < rounds; ++i) {
        // Set anew in each round, because the two calls after the spoiled one must succeed while
        // these faults are still in place.
        reader.set_faults(sim::parse_faults("on=1 corrupt=8"));
        // This call has to fail. If it succeeds, there was no failure to recover from and the
        // measurement would mean nothing.
        if (rd_block(port)) return {};
        auto t0 = Clock::now();
        const bool recovered = rd_block(port);
        r.after += since(t0);
        t0 = Clock::now();
        const bool again = rd_block(port);
        r.in_step += since(t0);
        if (!recovered || !again) return {};
    }
    // Takes the faults away, so the reader can be used normally afterwards.
    reader.set_faults({});
    return {r.after / rounds, r.in_step / rounds};
}

// A fresh handle's first call (the probe, then the call) beside the call
// after it, in step, on the same line: open, two calls, close, n rounds.
struct FirstCall {
    double first = NAN, in_step = NAN;
};

// The clock starts after open_on, so opening the port is not part of either figure. The device
// must not be held open through another handle.
FirstCall first_call_cost(unsigned k, const std::string& device, uint32_t baud, int rounds) {
    FirstCall f{0, 0};
    for (int i = 0; i < rounds; ++i) {
        const int32_t p = open_on(k, device, baud);
        auto t0 = Clock::now();
        const bool first = rd_block(p);
        f.first += since(t0);
        t0 = Clock::now();
        const bool again = rd_block(p);
        f.in_step += since(t0);
        PortClose(p);
        // Tested after PortClose, so the port is closed on failure too.
        if (!first || !again) return {};
    }
    return {f.first / rounds, f.in_step / rounds};
}

// A "no tag" (a status-only reply) to a word read on a line paced at baud:
// it ends when whole, not after the 100 ms gap.
double status_only_cost(unsigned k, unsigned baud, int rounds) {
    // Builds its own reader instead of using reader_with_rf, which would switch the field on.
    sim::Options o;
    o.pace_baud = baud;
    sim::VirtualReader no_field(o); // the field is off: "no tag"
    const int32_t p = open_on(k, no_field.path(), baud);
    uint8_t data[4];
    lib([&] { return rd_h4150_block(p, word, data); }); // the fresh handle's probe
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        const uint16_t r = lib([&] { return rd_h4150_block(p, word, data); });
        total += since(t0);
        // A result of 0 would mean that a tag was read, so the reply was not the short one to be
        // timed.
        if (r == 0) return NAN;
    }
    PortClose(p);
    return total / rounds;
}

} // namespace

int main(int argc, char** argv) {
    // Repetitions of all benchmarks run interleaved, so that drift of the
    // machine hits every row alike.
    std::vector<char*> args(argv, argv + argc);
    // An array and not a literal, because Initialize takes pointers to writable characters.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.push_back(interleave);
    int args_count = static_cast<int>(args.size());
    benchmark::Initialize(&args_count, args.data());

    auto instant = reader_with_rf();
    const int32_t port = open_on(1, instant->path(), 9600);

    // One paced reader for each rate, on port numbers 3 to 6. Reader and port get the same rate,
    // and the indices of paced, paced_ports and bauds match.
    const unsigned bauds[] = {9600, 19200, 57600, 115200};
    std::vector<std::unique_ptr<sim::VirtualReader>> paced;
    std::vector<int32_t> paced_ports;
    for (unsigned i = 0; i < 4; ++i) {
        paced.push_back(reader_with_rf(bauds[i]));
        paced_ports.push_back(open_on(3 + i, paced.back()->path(), bauds[i]));
    }

    // The tag's own contents, so that writing them back changes nothing.
    uint8_t area[116];
    // Words 3 to 31 are 29 words, or 116 bytes, and word w starts at 4 * (w - 3); word 5 lies at
    // offset 8. The casts are needed because the operators work on int, where ~w would be
    // negative.
    for (uint8_t w = 3; w <= 31; ++w) {
        const uint8_t bytes[4] = {w, static_cast<uint8_t>(~w), static_cast<uint8_t>(0x40 | w),
                                  static_cast<uint8_t>(0xC0 ^ w)};
        std::memcpy(area + 4 * (w - 3), bytes, 4);
    }
    // The floor runs on the descriptor behind the handle: the same line.
    port_entry entry{};
    port_handle_get(port, &entry);
    // Borrowed from the open port: it must not be closed here, and it stops being usable once the
    // port is closed further down.
    const int fd = static_cast<int>(entry.os);
    // Builds a function that runs n bare exchanges in a row, to match library calls that need n of
    // them. It captures by value, since it outlives this call.
    const auto floors = [fd](int n) {
        return [fd, n] {
            bool ok = true;
            for (int i = 0; i < n; ++i)
                ok = bare_exchange(fd) && ok;
            return ok;
        };
    };
    // Registration just stores the functions, and they run later in RunSpecifiedBenchmarks. They
    // are therefore copied in; what they refer to, such as area, must live until then.
    const auto add = [](const char* name, auto kestrel, auto reference) {
        return benchmark::RegisterBenchmark(
                   name, [=](benchmark::State& s) { side_by_side(s, kestrel, reference); })
            ->UseRealTime()
            ->MinTime(0.3)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
    };
    add(
        "rd_h4150_block", [port] { return rd_block(port); }, floors(1));
    add(
        "read_h4150_buffer",
        [port] {
            uint8_t out[116];
            return lib([&] { return read_h4150_buffer(port, 0, 116, out); }) == 0;
        },
        floors(29));
    add(
        "write_h4150_buffer",
        [port, &area] {
            // 114 bytes from offset 1 touch all 29 words, the first and the last only in part.
            // That makes 31 exchanges, two more than there are words, hence floors(31). The source
            // is shifted by 1 as well, to stay in line with the tag.
            return lib([&] { return write_h4150_buffer(port, 1, 114, area + 1); }) == 0;
        },
        floors(31));
    for (unsigned i = 0; i < 4; ++i) {
        // 30 characters of 10 bits: 31.25 ms at 9600 baud, 2.6 ms at 115200. The minimum time
        // covers at least 15 such reads, about 0.47 s at 9600; for the faster rates the 0.3 s
        // floor is the larger.
        const double wire = 30.0 * 10.0 / bauds[i];
        benchmark::RegisterBenchmark(("paced/" + std::to_string(bauds[i])).c_str(),
                                     [p = paced_ports[i]](benchmark::State& s) {
                                         for (auto _ : s)
                                             if (!rd_block(p)) {
                                                 s.SkipWithError("wrong reply");
                                                 break;
                                             }
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(std::max(0.3, 15 * wire))
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
    }

    // Progress goes to stderr, so standard output holds nothing but the report.
    std::fprintf(stderr, "kestrel_bench: measuring (under a minute)...\n");
    Collect collect;
    benchmark::RunSpecifiedBenchmarks(&collect);

    const double examination = examination_cost();
    const Recovery recovery = recovery_cost(*instant, port);
    const auto fresh_reader = reader_with_rf(); // COM1 holds the other one open
    const FirstCall first_instant = first_call_cost(2, fresh_reader->path(), 9600, 200);
    // first_call_cost opens this same reader again under number 3, so the handle from the paced
    // runs has to go first.
    PortClose(paced_ports[0]);
    const FirstCall first_paced = first_call_cost(3, paced[0]->path(), 9600, 10);
    // Number 7 serves this and then adapter_read in turn; each closes it before the next one opens
    // it.
    const double no_tag = status_only_cost(7, 9600, 10);

    std::vector<AdapterRow> adapter;
    for (unsigned baud : {9600u, 115200u})
        for (unsigned latency : {16u, 1u})
            adapter.push_back(adapter_read(baud, latency));

    const SimProcess sim_process;
    {
        const int32_t p = open_on(2, sim_process.path, 9600);
        // The field stays on in the simulator after the port is closed, and the rounds below,
        // pyserial's included, rely on it.
        PowerOn(p); // the program's reader starts with the field off
        PortClose(p);
    }
    const auto [kestrel_cost, pyserial_cost] = versus_pyserial(sim_process.path);
    const auto [ctl_once, py_once] = kestrelctl_versus_pyserial(sim_process.path, 11);
    // Last of the three that share this process, because random bytes may leave the simulated
    // reader in any state.
    const auto [sim_rss_before, sim_rss_after] = sim_memory_under_noise(sim_process);
    const bench::NetworkCosts net = bench::measure_network(
        [](int p) { return rd_block(p); },
        [](const std::string& url, int n) { return pyserial_round(url, n).wall; });
    const bench::KestreldCosts daemon =
        bench::measure_kestreld([](int32_t p) { return rd_block(p); }, run_once);

    // Every export once, on a painted stack, with allocations counted.
    PortClose(port);
    std::string device = instant->path();
    // An empty function shows what a thread needs for itself; the table reports the difference.
    const size_t base = stack_used([](void*) {}, nullptr);
    const size_t used =
        stack_used([](void* d) { every_export(*static_cast<std::string*>(d)); }, &device);
    rusage ru{};
    // RUSAGE_SELF takes in the virtual readers running on threads here but not the child
    // processes. Linux gives ru_maxrss in KiB.
    getrusage(RUSAGE_SELF, &ru);

    auto& t = collect.results;
    std::vector<Row> rows;
    const auto vs_floor = [&](const char* what, const char* bench, const char* floor_name) {
        // A name without a result yields a new Pair of NAN, which the table shows as "failed" and
        // missed.
        const Pair p = t[bench];
        const double ratio = p.kestrel / p.reference;
        rows.push_back({what, duration(p.kestrel),
                        std::string(floor_name) + " " + duration(p.reference), times(ratio),
                        "<= 1.30x", ratio <= 1.3});
    };
    vs_floor("rd_h4150_block round trip", "rd_h4150_block", "floor");
    vs_floor("read_h4150_buffer(0, 116): 29 exchanges", "read_h4150_buffer", "29 x floor");
    vs_floor("write_h4150_buffer(1, 114): 31 exchanges", "write_h4150_buffer", "31 x floor");
    const double round_trip = t["rd_h4150_block"].kestrel;
    rows.push_back({"examination of an 18-character reply", duration(examination),
                    "round trip " + duration(round_trip), times(examination / round_trip, 5), "-",
                    true});
    // The call after a failure: one extra exchange (the probe), so about two
    // in-step calls.
    rows.push_back({"rd_h4150_block right after a failed call", duration(recovery.after),
                    "in step " + duration(recovery.in_step),
                    times(recovery.after / recovery.in_step, 1), "<= 2x + 1 ms",
                    recovery.after <= 2 * recovery.in_step + 1e-3});
    rows.push_back({"first rd_h4150_block after PortOpen", duration(first_instant.first),
                    "in step " + duration(first_instant.in_step),
                    times(first_instant.first / first_instant.in_step, 1), "<= 2x + 10 ms",
                    first_instant.first <= 2 * first_instant.in_step + 10e-3});
    // 40 characters at 9600 baud take 41.67 ms. They are allowed on top of the in-step call, which
    // the 5 ms limit then applies to.
    const double probe_wire = 40.0 * 10.0 / 9600;
    rows.push_back(
        {"first rd_h4150_block after PortOpen, 9600 baud", duration(first_paced.first),
         "in step " + duration(first_paced.in_step) + " + probe's wire " + duration(probe_wire),
         times(first_paced.first / (first_paced.in_step + probe_wire), 3), "<= that + 5 ms",
         first_paced.first <= first_paced.in_step + probe_wire + 5e-3});
    // 12 characters out and 10 back take 22.92 ms. The 5 percent margin is about 1.1 ms, so
    // waiting out a 100 ms gap would miss the goal by far.
    const double no_tag_wire = 22.0 * 10.0 / 9600;
    rows.push_back({"\"no tag\" to rd_h4150_block, 9600 baud", duration(no_tag),
                    "22 chars " + duration(no_tag_wire), times(no_tag / no_tag_wire, 3), "<= 1.05x",
                    no_tag / no_tag_wire <= 1.05});
    // The reference is divided by the library here, the other way round from most rows, so a
    // larger number is better.
    const double faster = pyserial_cost.wall / kestrel_cost.wall;
    rows.push_back({"rd_h4150_block vs pyserial, wall (kestrel-sim)", duration(kestrel_cost.wall),
                    "pyserial " + duration(pyserial_cost.wall), times(faster, 1), ">= 5x",
                    faster >= 5});
    rows.push_back({"rd_h4150_block vs pyserial, CPU of the caller", duration(kestrel_cost.cpu),
                    "pyserial " + duration(pyserial_cost.cpu),
                    times(pyserial_cost.cpu / kestrel_cost.cpu, 1), "-", true});
    rows.push_back({"kestrelctl h4150 read 5, one process", duration(ctl_once),
                    "pyserial program " + duration(py_once), times(ctl_once / py_once, 2),
                    "<= 0.5x", ctl_once <= 0.5 * py_once});
    // skipped holds the reason when the daemon could not be measured; it is then printed in place
    // of the rows and counts as no miss.
    if (daemon.skipped.empty()) {
        const auto via = [&](const std::string& what, double through, double direct, double goal) {
            rows.push_back({what, duration(through), "held direct " + duration(direct),
                            times(through / direct, 3), "<= " + times(goal),
                            through <= goal * direct});
        };
        via("rd_h4150_block via kestreld (held)", daemon.instant_via, daemon.instant_direct, 2);
        via("rd_h4150_block via kestreld, 9600 baud", daemon.paced_via, daemon.paced_direct, 1.02);
        rows.push_back({"kestrelctl h4150 read 5 via kestreld", duration(daemon.ctl_via),
                        "direct " + duration(daemon.ctl_direct),
                        times(daemon.ctl_via / daemon.ctl_direct), "<= 1.20x",
                        daemon.ctl_via <= 1.2 * daemon.ctl_direct});
        rows.push_back({"kestrelctl h4150 read 5 via kestreld", duration(daemon.ctl_via),
                        "pyserial program " + duration(py_once), times(daemon.ctl_via / py_once),
                        "<= 0.50x", daemon.ctl_via <= 0.5 * py_once});
        char per_s[64];
        std::snprintf(per_s, sizeof per_s, "%.1f/s", daemon.ten_rate);
        char one_s[64];
        std::snprintf(one_s, sizeof one_s, "one client %.1f/s", daemon.one_rate);
        // Rates, not times, so the goal is a lower bound. One reply counted as other than good or
        // EBUSY misses it, however high the rate.
        rows.push_back({"10 shared clients, 9600 baud, good calls", per_s,
                        one_s + std::string(", ") + std::to_string(daemon.ten_busy) + " EBUSY, " +
                            std::to_string(daemon.ten_wrong) + " other",
                        times(daemon.ten_rate / daemon.one_rate), ">= 0.95x",
                        daemon.ten_rate >= 0.95 * daemon.one_rate && daemon.ten_wrong == 0});
        // One direct read stands for the "1" in the two goals below; slack is their 5 ms.
        const double exchange = daemon.instant_direct, slack = 5e-3;
        rows.push_back(
            {"tag arrival to subscriber, worst of 10", duration(daemon.arrival_worst),
             "median " + duration(daemon.arrival_median) + ", poll " + duration(daemon.interval),
             "-", "<= poll + 1 + 5 ms",
             daemon.arrival_worst <= daemon.interval + exchange + slack});
        rows.push_back({"tag departure to subscriber, worst of 10",
                        duration(daemon.departure_worst),
                        "median " + duration(daemon.departure_median), "-", "<= 2 polls + 1 + 5 ms",
                        daemon.departure_worst <= 2 * daemon.interval + exchange + slack});
    } else {
        rows.push_back({"kestreld rows", "skipped", daemon.skipped, "-", "-", true});
    }
    if (net.skipped.empty()) {
        const double vs_socket = net.raw / net.pyserial_socket;
        rows.push_back({"word via ser2net raw vs pyserial socket://", duration(net.raw),
                        "pyserial " + duration(net.pyserial_socket), times(vs_socket), "<= 1.10x",
                        vs_socket <= 1.1});
        rows.push_back({"word via ser2net RFC 2217 (a purge each frame)", duration(net.rfc2217),
                        "raw " + duration(net.raw), times(net.rfc2217 / net.raw), "-", true});
        rows.push_back({"purge + frame, bare RFC 2217 socket", duration(net.bare_purge_and_frame),
                        "frame alone " + duration(net.bare_frame),
                        times(net.bare_purge_and_frame / net.bare_frame), "-", true});
        rows.push_back({"bare raw socket without TCP_QUICKACK", duration(net.bare_delayed_ack),
                        "with " + duration(net.bare_quickack),
                        times(net.bare_delayed_ack / net.bare_quickack), "-", true});
    } else {
        rows.push_back({"network rows (ser2net)", "skipped", net.skipped, "-", "-", true});
    }
    for (unsigned b : bauds) {
        // The goal also has a lower limit: a read faster than 0.999 of the wire time would mean
        // that the line was not really paced. At 9600 baud the accepted range is about 31.22 to
        // 31.88 ms.
        const double wire = 30.0 * 10.0 / b, s = t["paced/" + std::to_string(b)].kestrel;
        const bool goal = b == 9600; // the goal is set at 9600; the others are reported
        rows.push_back({"rd_h4150_block paced at " + std::to_string(b) + " baud", duration(s),
                        "30 chars " + duration(wire), times(s / wire, 3), goal ? "<= 1.02x" : "-",
                        s / wire <= 1.02 && s / wire >= 0.999});
    }
    for (const AdapterRow& a : adapter) {
        // Limited on both sides, since a read much faster than predicted would show that the
        // emulated adapter or the formula is off.
        const double ratio = a.measured / a.predicted;
        rows.push_back({"29-word read, " + std::to_string(a.baud) + " baud, " +
                            std::to_string(a.latency_ms) + " ms adapter",
                        duration(a.measured),
                        "predicted " + duration(a.predicted) + " (wire " + duration(a.wire) + ")",
                        times(ratio, 3), "0.90-1.10x", ratio >= 0.9 && ratio <= 1.1});
    }
    rows.push_back({"kestrel-sim peak RSS after 50 MiB of noise",
                    sim_rss_after < 0 ? "failed" : std::to_string(sim_rss_after) + " KiB",
                    "at start " + std::to_string(sim_rss_before) + " KiB", "-", "<= 16 MiB",
                    sim_rss_after >= 0 && sim_rss_after <= 16 * 1024});
    // Read after all library calls have been made, so it covers the benchmarks as well as
    // every_export.
    const long allocations = library_allocations.load();
    rows.push_back({"heap allocations inside library calls", std::to_string(allocations), "-", "-",
                    "0", allocations == 0});
    rows.push_back({"stack of the deepest export (all 27 run)", std::to_string(used - base) + " B",
                    "-", "-", "-", true});
    rows.push_back({"peak RSS of this benchmark process", std::to_string(ru.ru_maxrss) + " KiB",
                    "-", "-", "-", true});

    std::printf("kestrel_bench on %s, %ld CPUs. Virtual reader on a pty, answering at once\n"
                "unless paced; medians of interleaved repetitions.\n\n",
                cpu_model().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    print_table(rows);
    // Allocations, like benchmark errors, decide the exit status. A missed goal shows in the table
    // but leaves the status at 0.
    if (allocations != 0) {
        std::fprintf(stderr, "kestrel_bench: library calls allocated %ld times\n", allocations);
        return 1;
    }
    return collect.failed ? 1 : 0;
}
