// What systemd hands kestreld and expects from it: a listening socket
// (socket activation), readiness and the watchdog (sd_notify). Without
// systemd each of these does nothing.
#pragma once

#include <chrono>

namespace kestreld {

// The socket systemd made for us, or -1 when none was handed over. Throws
// std::runtime_error when the hand-over is not one listening Unix stream socket.
int activated_socket();

void notify_ready();
void notify_stopping();

// WATCHDOG=1 at half the interval systemd asked for.
class Watchdog {
  public:
    Watchdog();
    // Milliseconds until the next ping is due (1000 without a watchdog).
    int due_in_ms() const;
    void ping_if_due();

  private:
    std::chrono::microseconds interval_{0};
    std::chrono::steady_clock::time_point last_;
};

} // namespace kestreld
