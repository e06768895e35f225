// The demo's binary frames: STX, LEN, CMD, DATA, BCC, ETX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sim {

struct BinaryCommand {
    uint8_t cmd = 0;
    std::vector<uint8_t> data;
    bool bcc_ok = false;
    bool etx_ok = false;
};

// Splits the byte stream by the LEN byte; bytes before an STX are dropped.
class BinaryFramer {
  public:
    std::optional<std::vector<uint8_t>> feed(uint8_t b);
    size_t pending() const { return pending_.size(); } // bytes of a frame begun
    std::vector<uint8_t> take_pending() { return std::exchange(pending_, {}); }

  private:
    std::vector<uint8_t> pending_;
};

// nullopt when the frame is shorter than its LEN byte says or LEN is below 3.
std::optional<BinaryCommand> parse_binary(std::span<const uint8_t> frame);

// Our reply layout, mirroring the demo's frame: STX, LEN, status, data, BCC, ETX.
std::vector<uint8_t> build_binary_reply(uint8_t status, std::span<const uint8_t> data);

} // namespace sim
