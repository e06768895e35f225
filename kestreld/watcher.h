// The watch of one reader: between client calls (never inside one, never
// while a client holds the reader) it reads the tag every interval and turns
// arrivals and departures into events.
#pragma once

#include "events.h"
#include "reader.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestreld {

class Watcher {
  public:
    Watcher(Reader& reader, Events& events);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

  private:
    void run();
    Reader& reader_;
    Events& events_;
    std::mutex mutex_;
    std::condition_variable stop_changed_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace kestreld
