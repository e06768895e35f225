// A small reader of our own on a pty: it answers each CR-ended frame with
// what `answer` gives, and records the frames with their arrival times. The
// library's probe (see is_probe) it answers itself and does not record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kctl_test {

class Peer {
  public:
    using Answer = std::function<std::string(const std::string& frame, size_t index)>;
    explicit Peer(Answer answer);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    const std::string& path() const { return path_; }
    std::vector<std::string> frames() const;
    std::vector<std::chrono::steady_clock::time_point> times() const;
    bool wait_frames(size_t n, std::chrono::milliseconds timeout);
    // Closes the master side, as an unplugged adapter does: the line hangs up.
    void hang_up();

  private:
    void run();

    Answer answer_;
    std::string path_;
    int master_ = -1, slave_ = -1, wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> frames_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::thread thread_;
};

// Replies the library takes: a data-less one (10 characters) and a four-byte
// read (18 characters) with status 00, or with status 01 (no tag).
std::string reply_ok();
std::string reply_data(const std::string& hex8);
std::string reply_no_tag();

// The library's probe: an EEPROM read of block 0 from offset 0 that a fresh
// handle (or one out of step) sends before the call's own frame.
bool is_probe(const std::string& frame);

} // namespace kctl_test
