// Bytes read from the reader as text: hex digits and hexdump lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kestrelctl {

// Upper-case hex, no separators ("05FA45C5").
std::string hex(std::span<const uint8_t> bytes);

// The layout of `hexdump -C -v`: lines of up to 16 bytes, each led by the
// address of its first byte in eight hex digits, the printable characters
// after; a last line holds the address just past the data. So the dump of a
// whole area reads exactly like `hexdump -C -v` of the raw bytes (-o FILE).
std::string hexdump(std::span<const uint8_t> bytes, unsigned first_address);

} // namespace kestrelctl
