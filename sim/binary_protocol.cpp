/*
 * Cuts the byte stream into binary frames by their length byte, checks them and builds replies.
 * The framer holds the bytes of an unfinished frame; the parser reports a bad BCC or ETX as flags.
 */
#include "binary_protocol.h"

namespace sim {

namespace {
constexpr uint8_t stx = 0x02, etx = 0x03;

uint8_t bcc(std::span<const uint8_t> bytes) {
    uint8_t x = 0;
    for (uint8_t b : bytes)
        x ^= b;
    return x;
}
} // namespace

std::optional<std::vector<uint8_t>> BinaryFramer::feed(uint8_t b) {
    if (pending_.empty() && b != stx) return std::nullopt;
    pending_.push_back(b);
    if (pending_.size() == 2 && b < 3) { // no command fits: resynchronise
        pending_.clear();
        return std::nullopt;
    }
    // LEN counts itself, the command, the data and the BCC, but not STX and ETX: LEN 5 completes
    // the frame at 7 bytes.
    if (pending_.size() >= 2 && pending_.size() == size_t{pending_[1]} + 2) {
        std::vector<uint8_t> frame;
        frame.swap(pending_);
        return frame;
    }
    return std::nullopt;
}

std::optional<BinaryCommand> parse_binary(std::span<const uint8_t> f) {
    if (f.size() < 5 || f[0] != stx || f[1] < 3 || f.size() != size_t{f[1]} + 2)
        return std::nullopt;
    BinaryCommand c;
    c.cmd = f[2];
    c.data.assign(f.begin() + 3, f.end() - 2);
    // The XOR runs from LEN to the last data byte, leaving out STX, BCC and ETX.
    c.bcc_ok = bcc(f.subspan(1, f.size() - 3)) == f[f.size() - 2];
    c.etx_ok = f.back() == etx;
    return c;
}

std::vector<uint8_t> build_binary_reply(uint8_t status, std::span<const uint8_t> data) {
    std::vector<uint8_t> r{stx, static_cast<uint8_t>(data.size() + 3), status};
    for (uint8_t b : data)
        r.push_back(b);
    r.push_back(bcc(std::span(r).subspan(1)));
    r.push_back(etx);
    return r;
}

} // namespace sim
