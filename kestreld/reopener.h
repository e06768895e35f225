// Hot-plug: every second, each lost reader's device is opened again, on a
// thread of its own so that a slow device (a network one takes up to its
// connect time to fail) delays neither new clients nor the other readers' calls.
#pragma once

#include "call_service.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestreld {

class Reopener {
  public:
    explicit Reopener(const ReaderSet& readers);
    ~Reopener();
    Reopener(const Reopener&) = delete;
    Reopener& operator=(const Reopener&) = delete;

  private:
    const ReaderSet& readers_;
    std::mutex mutex_;
    std::condition_variable stop_changed_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace kestreld
