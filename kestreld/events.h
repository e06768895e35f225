// The watch's events and who gets them: each subscriber has a bounded queue
// of its own, so a slow or stuck one never delays a reader or another
// subscriber; what did not fit is counted and said in its next event.
#pragma once

#include "json.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestreld {

inline constexpr size_t subscriber_queue = 256;

class Subscriber {
  public:
    // readers empty: every reader.
    explicit Subscriber(std::vector<std::string> readers);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool wants(const std::string& reader) const;
    // Never blocks. kind: the event's name (arrived, left, lost, back).
    void push(const std::string& reader, const char* kind, const kestrelctl::Json& event);

    struct Line {
        std::string reader; // empty for a record of its own ("dropped")
        std::string kind;
        std::string text; // the JSON, ended by a newline
    };
    // The lines waiting now, the first with "dropped" when events were lost.
    std::vector<Line> take();
    // Readable while lines wait (an eventfd).
    int wake_fd() const { return wake_; }

  private:
    std::vector<std::string> readers_;
    std::mutex mutex_;
    struct Queued {
        std::string reader;
        const char* kind;
        kestrelctl::Json event;
    };
    std::deque<Queued> queue_;
    unsigned long long dropped_ = 0;
    int wake_;
};

class Events {
  public:
    // A new subscriber first gets the arrival of each tag present now.
    void subscribe(const std::shared_ptr<Subscriber>& s);
    void unsubscribe(const std::shared_ptr<Subscriber>& s);

    // The events of a watched reader, as kestrelctl watch --json prints them
    // with the reader's name and the record's class before them.
    void tag(const std::string& reader, const char* what, const std::array<uint8_t, 4>& data,
             const char* key, int at);
    void lost(const std::string& reader, const std::string& device, const char* operation, int err);
    void back(const std::string& reader, const std::string& device);

  private:
    // After "arrived" the tag is there; after any other event none is.
    void publish(const std::string& reader, const char* kind, const kestrelctl::Json& event);
    std::mutex mutex_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
    std::map<std::string, kestrelctl::Json> present_; // each reader's last arrival, while there
};

// The head every record of the JSON face starts with.
kestrelctl::Json record(const char* cls);

} // namespace kestreld
