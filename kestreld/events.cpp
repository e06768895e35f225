/*
 * Spreads reader events to subscribers as lines of JSON. tag, lost and back each build a record
 * and pass it to publish, which queues it with each Subscriber that wants the reader and keeps the
 * last arrival for those who join later. The subscriber's own thread waits on wake_fd and collects
 * the lines with take. Events' lock is taken before a Subscriber's, and take needs only the
 * latter, so writing to a client holds up no publisher.
 */
#include "events.h"

#include "finish.h"
#include "hex_text.h"
#include "utc_time.h"

#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kestreld {

kestrelctl::Json record(const char* cls) {
    kestrelctl::Json j;
    j.put("class", cls);
    return j;
}

// Non-blocking, so that neither the write in push nor the read in take can stall when the counter
// is full or zero.
Subscriber::Subscriber(std::vector<std::string> readers)
    : readers_(std::move(readers)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Subscriber::~Subscriber() {
    if (wake_ >= 0) close(wake_);
}

bool Subscriber::wants(const std::string& reader) const {
    return readers_.empty() ||
           std::find(readers_.begin(), readers_.end(), reader) != readers_.end();
}

void Subscriber::push(const std::string& reader, const char* kind, const kestrelctl::Json& event) {
    {
        std::lock_guard lock(mutex_);
        // With 256 events waiting, the new one is counted and the older ones stay. No wake-up is
        // needed, since the queued ones have already given theirs.
        if (queue_.size() >= subscriber_queue) {
            ++dropped_;
            return;
        }
        // Only the pointer kind is stored until take copies the text, so callers must pass a
        // string that lasts that long, such as a literal.
        queue_.push_back({reader, kind, event});
    }
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
        // The counter is full only after 2^64 - 2 wake-ups: the lines wait anyway.
    }
}

std::vector<Subscriber::Line> Subscriber::take() {
    uint64_t count = 0;
    // The counter is cleared before the queue is emptied. A push in between is then taken now and
    // costs one needless wake-up; the other way round its wake-up could be cleared while its line
    // still waited.
    if (read(wake_, &count, sizeof count) < 0) count = 0;
    std::deque<Queued> queue;
    unsigned long long dropped = 0;
    {
        std::lock_guard lock(mutex_);
        queue.swap(queue_);
        dropped = dropped_;
        dropped_ = 0;
    }
    std::vector<Line> lines;
    for (Queued& q : queue) {
        // After three losses the first line taken carries "dropped":3 and the rest carry nothing.
        if (dropped > 0) {
            q.event.put("dropped", static_cast<long long>(dropped));
            dropped = 0;
        }
        lines.push_back({q.reader, q.kind, q.event.str() + "\n"});
    }
    if (dropped > 0) { // lost while nothing else waited: said at once
        kestrelctl::Json j = record("dropped");
        j.put("dropped", static_cast<long long>(dropped));
        lines.push_back({"", "dropped", j.str() + "\n"});
    }
    return lines;
}

void Events::subscribe(const std::shared_ptr<Subscriber>& s) {
    // Held over both the replay and the joining, so an event published meanwhile is neither missed
    // nor sent twice.
    std::lock_guard lock(mutex_);
    for (const auto& [reader, arrival] : present_)
        if (s->wants(reader)) s->push(reader, "arrived", arrival);
    subscribers_.push_back(s);
}

void Events::unsubscribe(const std::shared_ptr<Subscriber>& s) {
    std::lock_guard lock(mutex_);
    std::erase(subscribers_, s);
}

void Events::publish(const std::string& reader, const char* kind, const kestrelctl::Json& event) {
    std::lock_guard lock(mutex_);
    for (const auto& s : subscribers_)
        if (s->wants(reader)) s->push(reader, kind, event);
    // Compares the text, not the pointer. After another kind the stored arrival goes, so a new
    // subscriber is not told of a tag that has left or of a reader that was lost.
    if (std::string_view(kind) == "arrived")
        present_[reader] = event;
    else
        present_.erase(reader);
}

void Events::tag(const std::string& reader, const char* what, const std::array<uint8_t, 4>& data,
                 const char* key, int at) {
    kestrelctl::Json j = record("event");
    j.put("reader", reader);
    j.put("event", what);
    j.put("time", kestrelctl::utc_timestamp());
    if (key != nullptr) j.put(key, at);
    j.put("data", kestrelctl::hex(data));
    publish(reader, what, j);
}

void Events::lost(const std::string& reader, const std::string& device, const char* operation,
                  int err) {
    kestrelctl::Json j = record("event");
    j.put("reader", reader);
    j.put("event", "lost");
    j.put("time", kestrelctl::utc_timestamp());
    j.put("device", device);
    kestrelctl::put_errno(j, operation, err);
    publish(reader, "lost", j);
}

void Events::back(const std::string& reader, const std::string& device) {
    kestrelctl::Json j = record("event");
    j.put("reader", reader);
    j.put("event", "back");
    j.put("time", kestrelctl::utc_timestamp());
    j.put("device", device);
    publish(reader, "back", j);
}

} // namespace kestreld
