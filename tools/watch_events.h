// The lines a watch prints: one per event, text or JSON, flushed at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestrelctl {

class WatchEvents {
  public:
    // key/at name the block in --json, when there is one.
    WatchEvents(bool json, const char* key, int at) : json_(json), key_(key), at_(at) {}

    // "arrived" or "left", with the tag's data.
    void tag(const char* what, const std::array<uint8_t, 4>& data);
    // The reader went away (errno `err` from `operation`), or came back.
    void lost(const std::string& device, const char* operation, int err);
    void back(const std::string& device);

    // The same events as another watcher (kestreld) saw them: its time, the
    // data in hex, the errno's name and reason.
    void tag_at(const std::string& when, const std::string& what, const std::string& data,
                long long dropped = 0);
    void lost_at(const std::string& when, const std::string& device, const std::string& errno_name,
                 const std::string& reason, long long dropped = 0);
    void back_at(const std::string& when, const std::string& device, long long dropped = 0);
    // Events the watcher dropped with nothing else to carry the count.
    void dropped(const std::string& when, long long count);

    // False once a line could not be written whole; errno says why.
    bool written() const { return failed_ == 0; }
    int error() const { return failed_; }

  private:
    void print(const std::string& line);

    bool json_;
    const char* key_;
    int at_;
    int failed_ = 0;
};

} // namespace kestrelctl
