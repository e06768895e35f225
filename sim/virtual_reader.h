// A reader on a pseudo-terminal: the library or the demo opens path() as its
// serial device. The reader answers from its model (or from a trace it
// replays) on a thread of its own, records the frames it received and follows
// a fault script.
#pragma once

#include "fault_script.h"
#include "reader_model.h"
#include "trace_replay.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim {

enum class Protocol { ascii, binary };

struct Options {
    Protocol protocol = Protocol::ascii;
    std::string log_path;       // one line per frame: ">>" received, "<<" sent, "--" a note
    unsigned pace_baud = 0;     // 0: instant; else 10 bits a character at this rate
    unsigned turnaround_ms = 0; // every reply starts this long after its frame
    // As a USB adapter's latency timer: reply bytes are held until this many ms
    // have passed since the first held byte, or until adapter_buffer are held.
    unsigned latency_ms = 0;
    size_t adapter_buffer = 62; // payload bytes of one FTDI full-speed packet
    // Answer from this trace instead of the model.
    std::optional<std::vector<TracedExchange>> replay;
    bool notes_to_stderr = false; // also print the notes (replay differences, discards)
    ReaderModel model = ReaderModel::sample();
};

// What the reader keeps of its past: enough for a test, bounded for a long run.
inline constexpr size_t history_frames = 16384;
inline constexpr size_t history_bytes = 1 << 20; // at most twice this is held
inline constexpr size_t history_notes = 256;
// A binary frame that pauses this long is dropped, as a reader's receive timeout would.
inline constexpr std::chrono::milliseconds binary_frame_timeout{100};

class VirtualReader {
  public:
    explicit VirtualReader(Options options = {});
    ~VirtualReader();
    VirtualReader(const VirtualReader&) = delete;
    VirtualReader& operator=(const VirtualReader&) = delete;

    // The slave side's device path, e.g. /dev/pts/7.
    const std::string& path() const { return path_; }

    // Runs f on the model under the reader's lock.
    template <class F> auto with_model(F f) {
        std::lock_guard lock(mutex_);
        return f(model_);
    }

    // Replaces the script; frame counting for Fault::on starts again at 1.
    void set_faults(std::vector<Fault> faults);

    std::vector<std::string> frames() const; // each frame received (the latest history_frames)
    std::string received() const;            // every byte received, frames or not (the latest)
    std::vector<std::string> notes() const;  // what the reader had to say (the latest)
    void clear_record();

    // Waits until at least n frames were received (false on timeout).
    bool wait_frames(size_t n, std::chrono::milliseconds timeout);

    // Closes the reader's side now, as an unplugged adapter would.
    void vanish();

    // A "--" line in the log (and the notes): what the reader had to say.
    void note(const std::string& text);

  private:
    using Clock = std::chrono::steady_clock;

    void run();
    void take(const unsigned char* bytes, size_t n);
    void handle(const std::string& frame, Clock::time_point began);
    std::string reply_to(const std::string& frame);
    std::optional<ReplayPlan> replay_answer(const std::string& frame, unsigned number,
                                            std::string& remark);
    void drop_partial_frame();
    void drop_while_busy();
    // Sends bytes: the first after `first`, then each after gap(i) more; paced,
    // and held as the adapter holds them.
    void send(const std::string& bytes, Clock::time_point first,
              const std::function<Clock::duration(size_t)>& gap);
    bool write_all(const char* bytes, size_t n); // false when stopping
    void stall(std::chrono::milliseconds how_long);
    bool pause(Clock::time_point until);             // false when stopping
    std::chrono::nanoseconds character_time() const; // 0 unless paced
    void log(const char* mark, const std::string& bytes);
    void close_sides();

    Options options_;
    ReaderModel model_;
    std::string path_;
    int master_ = -1;
    int slave_ = -1; // held open so that the master never sees a hang-up
    int wake_ = -1;  // eventfd: stop or vanish
    FILE* log_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable frame_arrived_;
    std::vector<Fault> faults_;
    unsigned frame_count_ = 0;
    std::deque<std::string> frames_;
    std::string received_;
    std::deque<std::string> notes_;
    size_t replay_next_ = 0;
    unsigned frames_seen_ = 0; // since the start, for messages
    bool vanish_requested_ = false;
    bool stopping_ = false;

    // Reader thread only.
    AsciiFramer ascii_;
    BinaryFramer binary_;
    bool in_frame_ = false;
    bool drop_pending_ = false; // a busy reply is done: what came meanwhile goes
    Clock::time_point frame_began_{};
    Clock::time_point stalled_until_{};
    Clock::time_point last_byte_{};

    std::thread thread_;
};

} // namespace sim
