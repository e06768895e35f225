#include "reopener.h"

namespace kestreld {

Reopener::Reopener(const ReaderSet& readers)
    : readers_(readers), thread_([this] {
          std::unique_lock lock(mutex_);
          while (!stop_changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
              lock.unlock();
              for (const auto& r : readers_.snapshot())
                  r->reopen();
              lock.lock();
          }
      }) {}

Reopener::~Reopener() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_changed_.notify_all();
    thread_.join();
}

} // namespace kestreld
