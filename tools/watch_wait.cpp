#include "watch_wait.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

namespace kestrelctl {
namespace {

using Clock = std::chrono::steady_clock;

Clock::duration left_until(Clock::time_point deadline) {
    return std::max(deadline - Clock::now(), Clock::duration::zero());
}

#ifdef _WIN32
// The console handler runs on a thread of its own, so a library call is never cut short.
HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    SetEvent(stop_event);
    return TRUE;
}
#else
volatile sig_atomic_t stopped = 0;
void on_stop(int) {
    stopped = 1;
}
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
sigset_t blocked, during_wait;
struct sigaction old_actions[3];
#endif

} // namespace

#ifdef _WIN32
WatchWait::WatchWait() {
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

WatchWait::~WatchWait() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
}

Wake WatchWait::until(Clock::time_point deadline) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(left_until(deadline)).count();
    return WaitForSingleObject(stop_event, static_cast<DWORD>(ms)) == WAIT_OBJECT_0
               ? Wake::stop
               : Wake::interval;
}
#else
WatchWait::WatchWait() {
    sigemptyset(&blocked);
    for (const int s : stop_signals)
        sigaddset(&blocked, s);
    sigprocmask(SIG_BLOCK, &blocked, &during_wait);
    for (const int s : stop_signals)
        sigdelset(&during_wait, s);
    struct sigaction action {};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < 3; ++i)
        sigaction(stop_signals[i], &action, &old_actions[i]);
    signal(SIGPIPE, SIG_IGN);
}

WatchWait::~WatchWait() {
    for (size_t i = 0; i < 3; ++i)
        sigaction(stop_signals[i], &old_actions[i], nullptr);
}

Wake WatchWait::until(Clock::time_point deadline) {
    return until(deadline, -1);
}

Wake WatchWait::until(Clock::time_point deadline, int fd) {
    // stdout is watched for an error or hang-up only: a pipe whose reader left,
    // a terminal that hung up. A file or /dev/null never wakes the wait.
    pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {fd, POLLIN, 0}};
    pollfd& out = fds[0];
    while (stopped == 0) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left_until(deadline));
        const timespec wait{static_cast<time_t>(ns.count() / 1000000000),
                            static_cast<long>(ns.count() % 1000000000)};
        const int n = ppoll(fds, 2, &wait, &during_wait); // a negative fd is left out
        if (n == 0) return Wake::interval;
        if (n < 0 && errno == EINTR) continue; // a signal, taken by the handler
        if (n < 0) return Wake::interval;
        if ((out.revents & (POLLERR | POLLHUP)) != 0) return Wake::stdout_gone;
        if (fds[1].revents != 0) return Wake::input;
        if (out.revents != 0) out.fd = -1; // POLLNVAL: no stdout to watch
    }
    return Wake::stop;
}
#endif

} // namespace kestrelctl
