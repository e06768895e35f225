// The library's ASCII frames as the reader sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct AsciiCommand {
    std::string code;          // the two characters at positions 3 and 4
    std::vector<uint8_t> data; // the decoded data field
    bool checksum_ok = false;
    bool length_ok = false; // the length field matches the data field
};

// Splits the incoming byte stream into frames: from "~" up to and including CR.
// Bytes before a "~" are dropped; a "~" inside a frame starts a new one.
class AsciiFramer {
  public:
    // Returns a complete frame when b ends one.
    std::optional<std::string> feed(uint8_t b);

  private:
    std::string pending_;
};

// nullopt when the frame is too short or its fields are not hex.
std::optional<AsciiCommand> parse_ascii(std::string_view frame);

// "~00", status, length, data, checksum, CR: the layout of a command frame.
std::string build_ascii_reply(uint8_t status, std::span<const uint8_t> data);

std::string hex(std::span<const uint8_t> bytes);

} // namespace sim
