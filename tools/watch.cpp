/*
 * Runs a watch on an open port: the field goes on, then each pass reads the tag, turns the outcome
 * into arrivals and departures, prints them and sleeps until the next deadline. The loop ends on a
 * stop, a failed write or, without reconnect, a lost reader. A negative port marks a lost reader,
 * and passes then try to reopen it instead of reading. The remembered tag outlives that gap.
 */
#include "watch.h"

#include "escape.h"
#include "finish.h"
#include "kestrel.h"
#include "port_map.h"
#include "watch_events.h"
#include "watch_wait.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kestrelctl {

std::vector<Presence::Event> Presence::poll(const std::optional<std::array<uint8_t, 4>>& seen) {
    std::vector<Event> events;
    if (seen) {
        // Any tag clears the count, so tag, miss, tag, miss never adds up to a departure.
        misses_ = 0;
        if (present_ == seen) return events;
        if (present_) events.push_back({false, *present_});
        events.push_back({true, *seen});
        present_ = seen;
    } else if (present_ && ++misses_ >= 2) {
        events.push_back({false, *present_});
        present_.reset();
        misses_ = 0;
    }
    return events;
}

bool reader_lost(int err) {
    return err == EIO || err == ENXIO || err == ENODEV || err == ECONNRESET || err == EPIPE ||
           err == EBADF;
}

namespace {

using Clock = std::chrono::steady_clock;
using Read = std::function<uint16_t(int32_t, uint8_t*)>;

// One watch from the first poll to its end.
class Watch {
  public:
    Watch(const char* op, Read read, const Context& ctx, const char* key, int at)
        : op_(op), read_(std::move(read)), ctx_(ctx), events_(ctx.json, key, at) {
        // Looked up once for messages; if the lookup fails the name is empty.
        char path[KESTREL_DEVICE_PATH_MAX];
        device_ = kestrel_port_device(ctx.com, path, sizeof path) == 0 ? path : "";
    }

    void run(int32_t& port, Report& r);

  private:
    bool poll(int32_t& port, Report& r); // false: the watch ends
    void reopen(int32_t& port);

    const char* op_;
    Read read_;
    Context ctx_;
    std::string device_; // what COMn opens, for messages
    WatchEvents events_;
    Presence presence_;
    Clock::time_point next_open_;
};

bool Watch::poll(int32_t& port, Report& r) {
    if (port < 0) {
        reopen(port);
        return true;
    }
    std::array<uint8_t, 4> data{};
    std::optional<std::array<uint8_t, 4>> seen;
    // Cleared so that an old EIO cannot make an ordinary failed read look like a lost reader.
    errno = 0;
    const uint16_t result = read_(port, data.data());
    const int err = errno;
    if (result == 0) seen = data;
    if (result != 0 && reader_lost(err)) {
        if (!ctx_.reconnect) {
            // Put back so that the report is made with the read's own errno.
            errno = err;
            r.call(op_, result);
            r.where = "the reader on " + text::escaped(device_) + " is lost";
            r.exit_status = no_port;
            return false;
        }
        events_.lost(device_, op_, err);
        PortClose(port);
        // The port is the caller's variable, so the caller also sees that it is closed.
        port = -1;
        next_open_ = Clock::now() + std::chrono::seconds(1);
        return true;
    }
    // Other failures, such as no tag, arrive here with seen empty and count as a miss.
    for (const auto& e : presence_.poll(seen))
        events_.tag(e.arrived ? "arrived" : "left", e.data);
    return true;
}

// Once a second, quietly, until the device is there again.
void Watch::reopen(int32_t& port) {
    // Passes may come every 10 ms, but attempts to open stay a second apart.
    if (Clock::now() < next_open_) return;
    next_open_ = Clock::now() + std::chrono::seconds(1);
    const int32_t opened = PortOpen(ctx_.com - 1, ctx_.baud);
    if (opened < 0) return;
    // Set only on success, so a failed attempt leaves the port negative and the next pass tries
    // again.
    port = opened;
    events_.back(device_);
    PowerOn(port); // a failure shows in the next poll
}

void Watch::run(int32_t& port, Report& r) {
    // Made before the first library call, so a stop signal cannot interrupt PowerOn either.
    WatchWait wait;
    if (!r.call("PowerOn", PowerOn(port))) return;
    r.streamed = true;
    const auto interval = std::chrono::milliseconds(ctx_.interval_ms);
    auto next = Clock::now();
    do {
        // Counted from the last deadline, not from now: with 200 ms and a poll of 50 ms, the wait
        // is 150 ms.
        next += interval;
        if (!poll(port, r)) return;
        if (!events_.written()) {
            // A reader of the pipe that left wanted no more; anything else is lost output.
            if (events_.error() != EPIPE)
                r.local_error =
                    std::string("cannot write stdout: ") + std::strerror(events_.error());
            break;
        }
        // A poll that overran its interval is followed at once.
        if (next < Clock::now()) next = Clock::now();
    } while (wait.until(next) == Wake::interval);
    r.call(op_, 0);
}

} // namespace

PortJob watch_job(const char* op, std::function<uint16_t(int32_t, uint8_t*)> read,
                  const Context& ctx, const char* key, int at) {
    // Everything is captured by value, but op and key are only pointers, so their text must
    // outlive the job.
    return [=](int32_t& port, Report& r) { Watch(op, read, ctx, key, at).run(port, r); };
}

} // namespace kestrelctl
