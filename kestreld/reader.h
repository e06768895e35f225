// One reader the daemon owns: its line (a handle of the library's own port
// layer, opened by device) and who may use it now. A client holds it (from
// its open to its close, as a direct PortOpen holds a port), or is inside a
// call on it; calls never overlap, and every wait for the reader is bounded.
#pragma once

#include "transaction.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kestreld {

// What a watch polls for: nothing, an H4100 tag, or an EM4469 block.
struct WatchConfig {
    enum class Kind { none, h4100, em4469 } kind = Kind::none;
    uint8_t block = 0; // EM4469
    unsigned interval_ms = 200;
};

struct ReaderConfig {
    std::string name;
    std::string device; // anything KESTREL_COMk takes
    uint32_t rate = 9600;
    WatchConfig watch;
};

using Clock = std::chrono::steady_clock;

// How long another client's open or call waits for a reader in use.
inline constexpr std::chrono::milliseconds busy_wait{1000};

class Reader {
  public:
    Reader(ReaderConfig config, uint8_t com);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens the line: 0, or the errno.
    int open();
    const ReaderConfig& config() const { return config_; }

    // Client ids are never 0. Each gives 0, EBUSY when another client still
    // has the reader at the deadline, or EPIPE when a reload retired it.
    // fd: the client's socket, hung up on by release_holder() (the holder's)
    // and retire() (every client's).
    int admit(uint64_t client, Clock::time_point deadline, int fd); // a shared open: no holder
    int hold(uint64_t client, Clock::time_point deadline, int fd);
    int begin(uint64_t client, Clock::time_point deadline); // nests
    void end(uint64_t client);
    // All the client had: its hold and a call it was inside.
    void release(uint64_t client);

    // The library's transaction on the line; the caller is inside a call.
    // *error is the errno of a failure.
    uint16_t transact(const kestrel::Exchange& x, int* error);
    // A library call f(port) on the line, for the watch (inside a call too).
    uint16_t call(const std::function<uint16_t(int32_t)>& f, int* error);
    // A client holds it now.
    bool held();
    // Hangs up on the holder, which then lets go as a client that closed
    // does. false: nobody held it.
    bool release_holder();

    // Hot-plug. A call that finds the line gone (the device unplugged, hung
    // up, the connection reset) closes it: the reader is lost, and calls fail
    // at once with ENODEV until reopen() opens the device again. lost and back
    // are told to the listener (from the thread that saw it).
    struct Listener {
        std::function<void(int error)> lost;
        std::function<void()> back;
    };
    void listen(Listener l) { listener_ = std::move(l); }
    bool lost();
    // Tries to open a lost reader again (not while a call is on it); a held
    // reader stays its holder's.
    void reopen();
    // open(), and when it fails the reader is lost: reopen() tries again.
    int open_or_lost();

    // A reload took the reader away: every client is hung up on, a call
    // under way ends first, then the line is closed for good.
    void retire();
    uint8_t com() const { return com_; }

  private:
    template <class Ready, class Take> int wait(Clock::time_point deadline, Ready ready, Take take);
    bool free_for(uint64_t client) const; // neither held nor in a call by another
    void mark_lost(int error);

    ReaderConfig config_;
    uint8_t com_;
    int32_t port_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t holder_ = 0;
    int holder_fd_ = -1;
    uint64_t caller_ = 0;
    unsigned depth_ = 0;
    bool lost_ = false;
    bool retired_ = false;
    std::map<uint64_t, int> clients_; // each open client's socket
    Listener listener_;
};

// An errno that says the line is gone, not that one exchange failed.
bool line_gone(int error);

} // namespace kestreld
