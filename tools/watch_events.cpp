#include "watch_events.h"

#include "errno_names.h"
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
    tag_at(utc_timestamp(), what, hex(data));
}

void WatchEvents::lost(const std::string& device, const char* operation, int err) {
    lost_at(utc_timestamp(), device, errno_name(err), reason(operation, err));
}

void WatchEvents::back(const std::string& device) {
    back_at(utc_timestamp(), device);
}

namespace {

// Text lines name a drop after their event.
std::string dropped_text(long long dropped) {
    return dropped > 0 ? " (" + std::to_string(dropped) + " events dropped before)" : "";
}

} // namespace

void WatchEvents::tag_at(const std::string& when, const std::string& what, const std::string& data,
                         long long dropped) {
    if (!json_) return print(when + " " + what + " " + data + dropped_text(dropped) + "\n");
    Json j;
    j.put("event", what);
    j.put("time", when);
    if (key_ != nullptr) j.put(key_, at_);
    j.put("data", data);
    if (dropped > 0) j.put("dropped", dropped);
    print(j.str() + "\n");
}

void WatchEvents::lost_at(const std::string& when, const std::string& device,
                          const std::string& errno_name, const std::string& reason,
                          long long dropped) {
    Json j;
    j.put("event", "lost");
    j.put("time", when);
    j.put("device", device);
    j.put("errno", errno_name);
    j.put("reason", reason);
    if (dropped > 0) j.put("dropped", dropped);
    print(json_ ? j.str() + "\n"
                : when + " lost " + text::escaped(device) + ": " + reason + dropped_text(dropped) +
                      "\n");
}

void WatchEvents::back_at(const std::string& when, const std::string& device, long long dropped) {
    Json j;
    j.put("event", "back");
    j.put("time", when);
    j.put("device", device);
    if (dropped > 0) j.put("dropped", dropped);
    print(json_ ? j.str() + "\n"
                : when + " back " + text::escaped(device) + dropped_text(dropped) + "\n");
}

void WatchEvents::dropped(const std::string& when, long long count) {
    Json j;
    j.put("event", "dropped");
    j.put("time", when);
    j.put("dropped", count);
    print(json_ ? j.str() + "\n" : when + " dropped " + std::to_string(count) + " events\n");
}

} // namespace kestrelctl
