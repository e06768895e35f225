#include "virtual_reader.h"

#include "escape.h"
#include "password_mask.h"
#include "write_whole.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

// Reads errno while it builds the message, so call it straight after the call that failed.
[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("virtual reader: ") + what + ": " + std::strerror(errno));
}

// The library's probe: an EEPROM read of block 0 from offset 0, of any count
// but 0, 4 and 8 (a whole block is a dump's).
bool library_probe(const std::string& frame) {
    const auto cmd = parse_ascii(frame);
    return cmd && cmd->code == "31" && cmd->data.size() == 3 && cmd->data[0] == 0 &&
           cmd->data[1] == 0 && cmd->data[2] != 0 && cmd->data[2] != 4 && cmd->data[2] < 8;
}

template <class T> void keep_latest(std::deque<T>& d, size_t most) {
    while (d.size() > most)
        d.pop_front();
}

} // namespace

// model_ is copied from options_, not from the moved-from parameter, which relies on options_
// being declared before model_.
VirtualReader::VirtualReader(Options options)
    : options_(std::move(options)), model_(options_.model) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name))
        fail("pty set-up");
    path_ = name;
    // stall() and run() also need this descriptor: tcflow() on it stops and restarts the host's
    // output.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("open slave");
    // Non-blocking, so that a full line makes a write return and write_all() can wait in poll(),
    // where a stop still reaches it.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) fail("eventfd");
    if (!options_.log_path.empty()) {
        log_ = std::fopen(options_.log_path.c_str(), "w");
        if (log_ == nullptr) fail("open log");
        // Line buffering puts each finished line in the file at once, so the log can be followed
        // while the reader runs.
        std::setvbuf(log_, nullptr, _IOLBF, 0);
    }
    // Started last: run() uses the descriptors and the log without checking that the set-up is
    // complete.
    thread_ = std::thread([this] { run(); });
}

VirtualReader::~VirtualReader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    // The thread uses the descriptors and the log without a lock, so it has to end before any of
    // them is closed.
    thread_.join();
    close_sides();
    close(wake_);
    if (log_ != nullptr) std::fclose(log_);
}

// handle() copies the fault it picks under the same lock, so a new script does not change an
// answer already under way. frames_seen_ is left alone and goes on counting for the replay
// messages.
void VirtualReader::set_faults(std::vector<Fault> faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
    frame_count_ = 0;
}

std::vector<std::string> VirtualReader::frames() const {
    std::lock_guard lock(mutex_);
    return {frames_.begin(), frames_.end()};
}

std::string VirtualReader::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> VirtualReader::notes() const {
    std::lock_guard lock(mutex_);
    return {notes_.begin(), notes_.end()};
}

// Clears the records only: the fault script's count and the place in the trace stay as they are.
void VirtualReader::clear_record() {
    std::lock_guard lock(mutex_);
    frames_.clear();
    received_.clear();
    notes_.clear();
}

// Counts the frames now held, not those ever received: clear_record() lowers the count, and an n
// above history_frames can only time out.
bool VirtualReader::wait_frames(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return frame_arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

// The reader thread does the closing, so a descriptor does not go away while that thread polls or
// writes it. The wait releases the lock, which run() needs to see the flag; a second call finds
// master_ at -1 and returns at once.
void VirtualReader::vanish() {
    std::unique_lock lock(mutex_);
    vanish_requested_ = true;
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    frame_arrived_.wait(lock, [&] { return master_ < 0 || stopping_; });
}

void VirtualReader::close_sides() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
}

// Sleeps on wake_ but does not read it, so the wake-up is still there for run(). The flags are
// checked before the time, so a stop wins even when `until` has already passed.
bool VirtualReader::pause(Clock::time_point until) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_ || vanish_requested_) return false;
        }
        // Nanoseconds and ppoll: whole milliseconds would end a pause up to 1 ms
        // early, eleven characters at 115200 baud. A paced line also spins its
        // last 200 us, since waking from a sleep can take longer than a character.
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        // 64 bits: long is 32 on armhf, too short for the nanoseconds of a long pause.
        const decltype(left) spin = options_.pace_baud || options_.latency_ms ? 200'000 : 0;
        if (left <= spin) continue;
        // With pacing on and 1.5 ms left, this sleeps 1.3 ms and the loop spins through the last
        // 0.2 ms.
        const auto sleep = left - spin;
        const timespec ts{static_cast<time_t>(sleep / 1'000'000'000),
                          static_cast<long>(sleep % 1'000'000'000)};
        pollfd p{wake_, POLLIN, 0};
        ppoll(&p, 1, &ts, nullptr);
    }
}

// The division drops the fraction: 9600 baud gives 1,041,666 ns and 115200 baud gives 86,805 ns.
std::chrono::nanoseconds VirtualReader::character_time() const {
    // Ten bits a character: start, eight data bits, stop.
    return std::chrono::nanoseconds(options_.pace_baud ? 10'000'000'000LL / options_.pace_baud : 0);
}

void VirtualReader::log(const char* mark, const std::string& bytes) {
    if (log_ != nullptr) std::fprintf(log_, "%s %s\n", mark, text::bracketed(bytes).c_str());
}

// Takes mutex_, which is not recursive, so a caller must not hold it.
void VirtualReader::note(const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        notes_.push_back(text);
        keep_latest(notes_, history_notes);
    }
    if (log_ != nullptr) std::fprintf(log_, "-- %s\n", text.c_str());
    if (options_.notes_to_stderr) std::fprintf(stderr, "kestrel-sim: %s\n", text.c_str());
}

void VirtualReader::run() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            if (vanish_requested_ && master_ >= 0) {
                close_sides();
                frame_arrived_.notify_all();
            }
        }
        const auto now = Clock::now();
        const bool stalled = now < stalled_until_;
        // The epoch value means that no stall is set, so the line is restarted once after each
        // stall and not on every pass.
        if (!stalled && stalled_until_ != Clock::time_point{}) {
            tcflow(slave_, TCOON);
            stalled_until_ = {};
        }
        std::optional<Clock::time_point> wake_at;
        if (stalled)
            wake_at = stalled_until_;
        else if (binary_.pending())
            wake_at = last_byte_ + binary_frame_timeout;
        int timeout = -1;
        // Rounded up, since a timeout cut to whole milliseconds would wake the loop before the
        // deadline and make it poll with 0 until then.
        if (wake_at)
            timeout = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count());

        pollfd fds[2] = {{wake_, POLLIN, 0},
                         {master_, static_cast<short>(stalled ? 0 : POLLIN), 0}};
        // After a vanish only wake_ is polled, and the thread idles until the destructor stops it.
        const nfds_t count = master_ >= 0 ? 2 : 1;
        // A deadline already past would give a negative timeout, which poll() takes as no limit;
        // the clamp to 0 keeps it from blocking.
        const int ready = poll(fds, count, std::max(timeout, wake_at ? 0 : -1));
        if (ready < 0) continue;
        if (fds[0].revents & POLLIN) {
            // Resets the eventfd's counter; left unread, it would make every later poll() return
            // at once. The flags themselves are looked at on the next pass.
            uint64_t v;
            (void)!read(wake_, &v, sizeof v);
        }
        // Covers a host that goes quiet in mid-frame. If bytes are waiting when the thread gets
        // here late, take() makes the same test before it feeds them.
        if (ready == 0 && !stalled && binary_.pending() &&
            Clock::now() - last_byte_ >= binary_frame_timeout) {
            drop_partial_frame();
            continue;
        }
        if (stalled || count < 2 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        unsigned char buf[512];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            // EIO: no slave open (cannot happen while we hold ours); back off.
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                pause(Clock::now() + std::chrono::milliseconds(10));
            continue;
        }
        take(buf, static_cast<size_t>(n));
    }
}

// The rest of what came while the reply was pending, as a reader that does
// not listen while it works: the rest of the piece read, and all that waits.
void VirtualReader::drop_while_busy() {
    drop_pending_ = false;
    ascii_ = AsciiFramer{};
    binary_ = BinaryFramer{};
    in_frame_ = false;
    unsigned char buf[512];
    size_t dropped = 0;
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0)
        dropped += static_cast<size_t>(n);
    note("busy: dropped what came meanwhile (" + std::to_string(dropped) + " more bytes)");
}

void VirtualReader::drop_partial_frame() {
    const std::vector<uint8_t> part = binary_.take_pending();
    note("binary: dropped a partial frame after a pause: \"" +
         trace_escape(hide_passwords(std::string(part.begin(), part.end()), true)) + "\"");
}

void VirtualReader::take(const unsigned char* bytes, size_t n) {
    const std::string real(reinterpret_cast<const char*>(bytes), n);
    if (real.empty()) return;
    {
        std::lock_guard lock(mutex_);
        received_ += real;
        if (received_.size() > 2 * history_bytes)
            received_.erase(0, received_.size() - history_bytes);
    }
    const auto arrived = Clock::now();
    if (options_.protocol == Protocol::binary && binary_.pending() &&
        arrived - last_byte_ >= binary_frame_timeout)
        drop_partial_frame();

    for (char c : real) {
        const auto b = static_cast<uint8_t>(c);
        if (!in_frame_) {
            frame_began_ = arrived;
            in_frame_ = true;
        }
        std::optional<std::string> frame;
        if (options_.protocol == Protocol::ascii) {
            frame = ascii_.feed(b);
        } else if (auto f = binary_.feed(b)) {
            frame = std::string(f->begin(), f->end());
        }
        if (frame) {
            in_frame_ = false;
            handle(*frame, frame_began_);
        }
        if (drop_pending_) break;
    }
    if (drop_pending_) drop_while_busy();
    // Time spent answering is not a pause in what the host sent.
    last_byte_ = Clock::now();
}

// A frame that the parser refuses does not reach the model: it is answered with bad_length and no
// data. Call with mutex_ held, since with_model() gives other threads the same model.
std::string VirtualReader::reply_to(const std::string& frame) {
    if (options_.protocol == Protocol::ascii) {
        const auto cmd = parse_ascii(frame);
        const Reply r = cmd ? model_.ascii(*cmd) : Reply{bad_length, {}};
        return build_ascii_reply(r.status, r.data);
    }
    const std::vector<uint8_t> bytes(frame.begin(), frame.end());
    const auto cmd = parse_binary(bytes);
    const Reply r = cmd ? model_.binary(*cmd) : Reply{bad_length, {}};
    const auto reply = build_binary_reply(r.status, r.data);
    return std::string(reply.begin(), reply.end());
}

std::optional<ReplayPlan> VirtualReader::replay_answer(const std::string& frame, unsigned number,
                                                       std::string& remark) {
    const auto& trace = *options_.replay;
    const std::string shown =
        trace_escape(hide_passwords(frame, options_.protocol == Protocol::binary));
    // A frame whose write failed never fully reached the reader: not expected.
    while (replay_next_ < trace.size() && trace[replay_next_].write_result != 0)
        ++replay_next_;
    // A trace recorded before the library's probe holds no probe: the reader
    // answers one itself (an EEPROM read of block 0 from offset 0).
    if (library_probe(frame) &&
        (replay_next_ >= trace.size() || !trace_frame_matches(trace[replay_next_].frame, frame))) {
        --frames_seen_; // the frames the messages count are the trace's
        return ReplayPlan{reply_to(frame), {}, {}};
    }
    if (replay_next_ >= trace.size()) {
        remark = "replay: frame " + std::to_string(number) +
                 " is past the end of the trace: got \"" + shown + "\"";
        return std::nullopt;
    }
    const TracedExchange& e = trace[replay_next_];
    if (!trace_frame_matches(e.frame, frame)) {
        remark = "replay: frame " + std::to_string(number) +
                 " differs from the trace: expected \"" +
                 trace_escape(hide_passwords(e.frame, options_.protocol == Protocol::binary)) +
                 "\" (line " + std::to_string(e.line) + "), got \"" + shown + "\"";
        return std::nullopt;
    }
    ++replay_next_;
    return replay_plan(e);
}

void VirtualReader::handle(const std::string& frame, Clock::time_point began) {
    std::optional<Fault> fault;
    std::optional<ReplayPlan> plan;
    std::string reply, remark;
    {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        keep_latest(frames_, history_frames);
        // The library's probe is answered as any frame, but a script is about
        // the calls' frames: on=K does not count it, and only an item that
        // names its command (cmd=31) applies to it.
        const bool probe = library_probe(frame);
        if (!probe) ++frame_count_;
        ++frames_seen_;
        if (options_.replay) {
            plan = replay_answer(frame, frames_seen_, remark);
        } else {
            const std::string code = frame.size() >= 5 ? frame.substr(3, 2) : "";
            for (const Fault& f : faults_) {
                if (probe ? f.command == code
                          : (f.on == 0 || f.on == frame_count_) &&
                                (f.command.empty() || f.command == code)) {
                    fault = f;
                    break;
                }
            }
            reply = reply_to(frame);
        }
        frame_arrived_.notify_all();
    }
    log(">>", hide_passwords(frame, options_.protocol == Protocol::binary));
    const auto arrived = Clock::now();

    if (options_.replay) {
        if (!remark.empty()) note(remark);
        if (plan && !plan->bytes.empty()) {
            const auto gap = plan->gap;
            send(plan->bytes, arrived + plan->first, [gap](size_t) { return gap; });
        }
        return;
    }

    const auto char_time = character_time();
    if (options_.pace_baud && !pause(began + char_time * frame.size())) return;

    if (fault) reply = apply_fault(*fault, reply);
    if (fault && fault->stall_ms > 0) stall(std::chrono::milliseconds(fault->stall_ms));
    const auto turnaround = std::chrono::milliseconds(options_.turnaround_ms);
    if (!fault || !fault->silent) {
        const auto delay = std::chrono::milliseconds(fault ? fault->delay_ms : 0);
        const Fault none;
        const Fault& f = fault ? *fault : none;
        const auto gap = [&f](size_t i) { return std::chrono::milliseconds(gap_before(f, i)); };
        send(reply, Clock::now() + turnaround + delay, gap);
        if (f.again_ms > 0) send(reply, Clock::now() + std::chrono::milliseconds(f.again_ms), gap);
    } else {
        pause(Clock::now() + turnaround);
    }
    if (fault && fault->drop_busy) drop_pending_ = true;
    if (fault && fault->hangup) {
        std::lock_guard lock(mutex_);
        vanish_requested_ = true;
    }
}

void VirtualReader::stall(std::chrono::milliseconds how_long) {
    // A stopped line takes nothing from the host: its next write waits, as it
    // would with a reader that stopped reading and buffers that are full.
    tcflow(slave_, TCOOFF);
    // Only the deadline is set here. run() stops polling for input until then and restarts the
    // line, while the answer to the current frame can still be sent.
    stalled_until_ = Clock::now() + how_long;
    note("stall: not reading for " + std::to_string(how_long.count()) + " ms");
}

bool VirtualReader::write_all(const char* bytes, size_t n) {
    // The line is full when nobody reads the replies: wait for room, but
    // never past a stop or a vanish, or the destructor's join would hang.
    return write_whole(master_, bytes, n, [this] {
        // wake_ is polled but not read, so run() still sees it; the 50 ms limit bounds the time
        // between two looks at the flags.
        pollfd p[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        poll(p, 2, 50);
        std::lock_guard lock(mutex_);
        return !stopping_ && !vanish_requested_;
    });
}

void VirtualReader::send(const std::string& bytes, Clock::time_point first,
                         const std::function<Clock::duration(size_t)>& gap) {
    if (bytes.empty()) {
        pause(first); // a delayed nothing still takes its time (then, say, a hang-up)
        return;
    }
    // When each byte is ready at the reader's end of the line.
    const auto char_time = character_time();
    // These times are worked out in advance from `first`, so a late wake-up or a slow write does
    // not add up over the reply.
    std::vector<Clock::time_point> ready(bytes.size());
    auto t = first;
    bool uneven = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            const auto g = gap(i);
            uneven = uneven || g.count() > 0;
            t += g;
        }
        t += char_time;
        ready[i] = t;
    }
    // Pieces as they are handed to the host: the adapter holds bytes until its
    // timer runs out or its buffer is full; without one each byte goes as it
    // is ready, or all at once when no pace or gap spreads them.
    struct Piece {
        size_t from, to;
        Clock::time_point at;
    };
    std::vector<Piece> pieces;
    const auto latency = std::chrono::milliseconds(options_.latency_ms);
    for (size_t i = 0; i < bytes.size();) {
        size_t j = i + 1;
        auto at = ready[i];
        // With 16 ms of latency at 9600 baud, the bytes ready within 16 ms of the first make a
        // piece of 16, sent when the timer ends. At 115200 baud a long reply fills the 62-byte
        // buffer after about 5.3 ms, and the piece goes when its last byte is ready. A short reply
        // waits out the whole timer.
        if (options_.latency_ms > 0) {
            const auto flush = ready[i] + latency;
            while (j < bytes.size() && j - i < options_.adapter_buffer && ready[j] <= flush)
                ++j;
            at = j - i == options_.adapter_buffer ? ready[j - 1] : flush;
        } else if (!uneven && char_time.count() == 0) {
            j = bytes.size();
        }
        pieces.push_back({i, j, at});
        i = j;
    }
    size_t sent = 0;
    for (const Piece& p : pieces) {
        if (!pause(p.at)) break;
        if (!write_all(bytes.data() + p.from, p.to - p.from)) break;
        sent = p.to;
    }
    // Logs only the pieces that were written whole, so a reply cut off by a stop or a vanish shows
    // up shortened.
    log("<<", bytes.substr(0, sent));
}

} // namespace sim
