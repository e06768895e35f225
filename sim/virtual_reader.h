// A reader on a pseudo-terminal: the library or the demo opens path() as its
// serial device. The reader answers from its model on a thread of its own,
// records every frame it received and follows a fault script.
#pragma once

#include "fault_script.h"
#include "reader_model.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

enum class Protocol { ascii, binary };

struct Options {
    Protocol protocol = Protocol::ascii;
    std::string log_path;  // one line per frame: ">>" received, "<<" sent
    unsigned pace_baud = 0; // 0: instant; else 10 bits a character at this rate
    ReaderModel model = ReaderModel::sample();
};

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

    std::vector<std::string> frames() const; // each frame received, byte for byte
    std::string received() const;            // every byte received, frames or not
    void clear_record();

    // Waits until at least n frames were received (false on timeout).
    bool wait_frames(size_t n, std::chrono::milliseconds timeout);

    // Closes the reader's side now, as an unplugged adapter would.
    void vanish();

  private:
    void run();
    void handle(const std::string& frame, std::chrono::steady_clock::time_point began);
    std::string reply_to(const std::string& frame);
    void send(const std::string& bytes, const Fault* fault);
    bool pause(std::chrono::steady_clock::time_point until); // false when stopping
    std::chrono::nanoseconds character_time() const;          // 0 unless paced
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
    std::vector<std::string> frames_;
    std::string received_;
    bool vanish_requested_ = false;
    bool stopping_ = false;

    std::thread thread_;
};

} // namespace sim
