// `watch`: poll for a tag and print one line each time one comes or goes.
#pragma once

#include "commands.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kestrelctl {

// Arrivals and departures from the outcome of each poll: a departure needs two
// missed polls in a row, so one failed read is not one; other data is a
// departure and an arrival.
class Presence {
  public:
    struct Event {
        bool arrived;
        std::array<uint8_t, 4> data;
    };
    // The events of one poll: none, one, or a departure then an arrival.
    std::vector<Event> poll(const std::optional<std::array<uint8_t, 4>>& seen);

  private:
    std::optional<std::array<uint8_t, 4>> present_;
    unsigned misses_ = 0;
};

// A failed call that says the reader is gone: the line hung up, the device
// went away, the connection closed, the handle is no longer open.
bool reader_lost(int err);

// Switches the field on, then polls `read` until a stop signal, stdout goes
// away, or the reader is lost (with ctx.reconnect: until it is back). key/at
// name the block in --json, when there is one.
PortJob watch_job(const char* op, std::function<uint16_t(int32_t, uint8_t*)> read,
                  const Context& ctx, const char* key = nullptr, int at = -1);

} // namespace kestrelctl
