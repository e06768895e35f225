/*
 * Builds the complete byte frames that the demo sends and prepares box text for them. The command
 * builders only choose a command and its data; make_frame puts framing, length and check byte
 * around them. Text is first padded or cut to eight characters, then converted by the function the
 * caller supplies.
 */
#include "binary_frame.h"

#include <algorithm>

namespace demo {

Frame make_frame(uint8_t cmd, std::span<const uint8_t> data) {
    Frame f;
    f.reserve(data.size() + 5);
    f.push_back(0x02);
    // LEN is one byte, so data may be at most 252 bytes; write_block_frame's five give 08.
    f.push_back(static_cast<uint8_t>(data.size() + 3));
    f.push_back(cmd);
    f.insert(f.end(), data.begin(), data.end());
    // STX stays out of the sum: for F7 with data 01, BCC is 04 ^ F7 ^ 01 = F2.
    uint8_t bcc = 0;
    for (auto it = f.begin() + 1; it != f.end(); ++it)
        bcc ^= *it;
    f.push_back(bcc);
    f.push_back(0x03);
    return f;
}

Frame follow_up_frame() {
    const uint8_t one = 0x01;
    return make_frame(follow_up, {&one, 1});
}

Frame rf_frame(bool on) {
    const uint8_t state = on ? 0x01 : 0x00;
    return make_frame(rf_field, {&state, 1});
}

Frame read_block_frame(uint8_t block) {
    return make_frame(read_block, {&block, 1});
}

Frame login_frame(const Quad& password) {
    return make_frame(login, password);
}

Frame write_block_frame(uint8_t block, const Quad& data) {
    const std::array<uint8_t, 5> d{block, data[0], data[1], data[2], data[3]};
    return make_frame(write_block, d);
}

std::array<char, 8> box_characters(std::string_view text) {
    std::array<char, 8> chars;
    chars.fill(' ');
    std::copy_n(text.begin(), std::min(text.size(), chars.size()), chars.begin());
    return chars;
}

Quad box_bytes(std::string_view text, AscToHexFn asc_to_hex) {
    const auto chars = box_characters(text);
    Quad bytes{};
    if (asc_to_hex != nullptr) (void)asc_to_hex(chars.data(), bytes.data(), 4);
    return bytes;
}

} // namespace demo
