/*
 * Turns each event into one text or JSON line and hands it to a single print step. The first
 * failed write is remembered there and silences later lines, and the watch loop reads it to decide
 * when to end.
 */
#include "watch_events.h"

#include "escape.h"
#include "finish.h"
#include "hex_text.h"
#include "json.h"
#include "result_codes.h"
#include "utc_time.h"

#include <cerrno>
#include <cstdio>

namespace kestrelctl {

void WatchEvents::print(const std::string& line) {
    if (failed_ != 0) return;
    std::fputs(line.c_str(), stdout);
    // EIO is used when errno is 0, so that a failure never leaves failed_ at zero, which would
    // read as written.
    if (!stdout_written()) failed_ = errno != 0 ? errno : EIO;
}

void WatchEvents::tag(const char* what, const std::array<uint8_t, 4>& data) {
    const std::string when = utc_timestamp();
    if (!json_) return print(when + " " + what + " " + hex(data) + "\n");
    Json j;
    j.put("event", what);
    j.put("time", when);
    // Only a watch with a block has a key.
    if (key_ != nullptr) j.put(key_, at_);
    j.put("data", hex(data));
    print(j.str() + "\n");
}

void WatchEvents::lost(const std::string& device, const char* operation, int err) {
    const std::string when = utc_timestamp();
    Json j;
    j.put("event", "lost");
    j.put("time", when);
    j.put("device", device);
    put_errno(j, operation, err);
    // The path is escaped for the text line only; the JSON object receives it as it is.
    print(json_ ? j.str() + "\n"
                : when + " lost " + text::escaped(device) + ": " + reason(operation, err) + "\n");
}

void WatchEvents::back(const std::string& device) {
    const std::string when = utc_timestamp();
    Json j;
    j.put("event", "back");
    j.put("time", when);
    j.put("device", device);
    print(json_ ? j.str() + "\n" : when + " back " + text::escaped(device) + "\n");
}

} // namespace kestrelctl
