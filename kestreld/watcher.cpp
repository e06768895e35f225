#include "watcher.h"

#include "kestrel.h"
#include "watch.h"

namespace kestreld {
namespace {

// The watch's own id for the reader: never a client's (those count up from 1).
uint64_t watch_id(const Reader& r) {
    return (uint64_t{1} << 63) | reinterpret_cast<uintptr_t>(&r);
}

} // namespace

Watcher::Watcher(Reader& reader, Events& events)
    : reader_(reader), events_(events), thread_([this] { run(); }) {}

Watcher::~Watcher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_changed_.notify_all();
    thread_.join();
}

void Watcher::run() {
    const WatchConfig& w = reader_.config().watch;
    const bool em4469 = w.kind == WatchConfig::Kind::em4469;
    const uint64_t me = watch_id(reader_);
    kestrelctl::Presence presence;
    bool field_on = false;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_changed_.wait_for(lock, std::chrono::milliseconds(w.interval_ms),
                                   [&] { return stop_; }))
            return;
        // A lost reader says nothing until it is back; what was in its field
        // is not known then.
        if (reader_.lost()) {
            presence = kestrelctl::Presence();
            field_on = false;
            continue;
        }
        // A reader in use is not polled: the watch pauses, it does not wait.
        if (reader_.begin(me, Clock::now()) != 0) continue;
        int err = 0;
        if (!field_on)
            field_on = reader_.call([](int32_t port) { return PowerOn(port); }, &err) == 0;
        std::array<uint8_t, 4> data{};
        const uint16_t rc = reader_.call(
            [&](int32_t port) {
                return em4469 ? Em4469_ReadBlock(port, w.block, data.data())
                              : read_h4100(port, data.data());
            },
            &err);
        reader_.end(me);
        if (rc != 0 && line_gone(err)) continue;
        std::optional<std::array<uint8_t, 4>> seen;
        if (rc == 0) seen = data;
        for (const auto& e : presence.poll(seen))
            events_.tag(reader_.config().name, e.arrived ? "arrived" : "left", e.data,
                        em4469 ? "block" : nullptr, w.block);
    }
}

} // namespace kestreld
