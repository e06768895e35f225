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
