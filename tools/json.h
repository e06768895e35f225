// The JSON objects kestrelctl prints: one per run, or one per watch event.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrelctl {

// A JSON object whose fields keep the order they were added in.
class Json {
  public:
    void put(std::string_view key, std::string_view text);
    void put(std::string_view key, const char* text) { put(key, std::string_view(text)); }
    void put(std::string_view key, long long value);
    void put(std::string_view key, const std::vector<std::string>& texts);
    void put_flag(std::string_view key, bool value);
    void put_json(std::string_view key, std::string value); // a value written already
    void append(const Json& more);
    std::string str() const;

  private:
    std::vector<std::pair<std::string, std::string>> fields_; // key, JSON value
};

// ["a","b"]
std::string json_list(const std::vector<std::string>& texts);

} // namespace kestrelctl
