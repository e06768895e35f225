// The demo's binary reader frame: STX, LEN, CMD, DATA, BCC, ETX.
// Pure functions with no Qt, so that tests and tools can build the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace demo {

using Frame = std::vector<uint8_t>;
using Quad = std::array<uint8_t, 4>; // a password or a block's data

enum Command : uint8_t {
    read_block = 0x80,
    write_block = 0x81,
    login = 0x82,
    follow_up = 0xF7,
    rf_field = 0xFE,
};

// STX, LEN = n + 3, CMD, the n data bytes, BCC = XOR of LEN..last data byte, ETX.
// Nothing is escaped: 0x02 and 0x03 travel as they are.
Frame make_frame(uint8_t cmd, std::span<const uint8_t> data);

Frame follow_up_frame(); // 02 04 F7 01 F2 03
Frame rf_frame(bool on); // 02 04 FE 01 FB 03 / 02 04 FE 00 FA 03
Frame read_block_frame(uint8_t block);
Frame login_frame(const Quad& password);
Frame write_block_frame(uint8_t block, const Quad& data);

// A box's text as the eight characters the codec reads: cut to eight, filled
// up on the right with spaces.
std::array<char, 8> box_characters(std::string_view text);

// The library's AscToHex, as the demo binds it at run time.
using AscToHexFn = uint16_t (*)(const char* src, uint8_t* dst, uint32_t count);

// A box's text as four bytes: its eight characters, a zero-filled buffer and
// AscToHex with count 4. The result is not examined: the bytes from the first
// bad pair on stay 0x00. A null function leaves all four 0x00.
Quad box_bytes(std::string_view text, AscToHexFn asc_to_hex);

} // namespace demo
