#include "watch.h"

#include "hex_text.h"
#include "kestrel.h"
#include "utc_time.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrelctl {

std::vector<Presence::Event> Presence::poll(const std::optional<std::array<uint8_t, 4>>& seen) {
    std::vector<Event> events;
    if (seen) {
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

namespace {

#ifdef _WIN32
// Ctrl+C and Ctrl+Break end the watch, as SIGINT and SIGTERM do elsewhere. The
// handler runs on a thread of its own, so a library call is never cut short.
HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    SetEvent(stop_event);
    return TRUE;
}

struct Stops {
    Stops() {
        stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(on_console_event, TRUE);
    }
    // Waits until `deadline` or a stop; true when a stop came.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const {
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
        return WaitForSingleObject(stop_event, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
    }
};
#else
// The signals stay blocked throughout, so a library call is never cut short
// and a signal that arrives during one is taken by the wait.
struct Stops {
    sigset_t set;
    Stops() {
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
    }
    // Waits until `deadline` or a stop signal; true when a signal came.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const {
        while (true) {
            const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                       std::chrono::steady_clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{static_cast<time_t>(ns / 1000000000),
                                static_cast<long>(ns % 1000000000)};
            if (sigtimedwait(&set, nullptr, &wait) > 0) return true;
            if (errno == EAGAIN) return false;
            // EINTR: another signal; wait for what is left.
        }
    }
};
#endif

} // namespace

PortJob watch_job(const char* op, std::function<uint16_t(int32_t, uint8_t*)> read,
                  const Context& ctx, const char* key, int at) {
    const bool json = ctx.json;
    const auto interval = std::chrono::milliseconds(ctx.interval_ms);
    return [=](int32_t port, Report& r) {
        const Stops stops;
        if (!r.call("PowerOn", PowerOn(port))) return;
        r.streamed = true;
        Presence presence;
        auto next = std::chrono::steady_clock::now();
        do {
            next += interval;
            std::array<uint8_t, 4> data{};
            std::optional<std::array<uint8_t, 4>> seen;
            if (read(port, data.data()) == 0) seen = data;
            const std::string when = utc_timestamp();
            for (const auto& e : presence.poll(seen)) {
                const char* what = e.arrived ? "arrived" : "left";
                if (json) {
                    Json j;
                    j.put("event", what);
                    j.put("time", when);
                    if (key != nullptr) j.put(key, at);
                    j.put("data", hex(e.data));
                    std::printf("%s\n", j.str().c_str());
                } else {
                    std::printf("%s %s %s\n", when.c_str(), what, hex(e.data).c_str());
                }
                std::fflush(stdout);
            }
            // A poll that overran its interval is followed at once.
            if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
        } while (!stops.wait_until(next));
        r.call(op, 0);
    };
}

} // namespace kestrelctl
