// Where the fields of a frame lie. Command frames and replies share the
// layout: "~", two characters, the code (a reply's status), the length of the
// data field in characters, the data, the checksum, CR.
#ifndef KESTREL_FRAME_LAYOUT_H
#define KESTREL_FRAME_LAYOUT_H

#include <stdint.h>

namespace kestrel {

inline constexpr uint32_t code_at = 3; // a reply's status field
inline constexpr uint32_t length_at = 5;
inline constexpr uint32_t data_at = 7;
inline constexpr uint32_t header_length = data_at; // "~", two, code, length
inline constexpr uint32_t checksum_length = 2;
inline constexpr uint32_t frame_overhead = header_length + checksum_length + 1; // and the CR

inline constexpr uint32_t frame_length(uint16_t data_bytes) {
    return frame_overhead + 2u * data_bytes;
}

// 0..15 of a hex digit, or -1.
inline int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// How long the frame that begins the got bytes is by its length field, or 0
// while that is not known (too few bytes, no "~", a length field not hex).
inline uint32_t announced_length(const uint8_t* bytes, uint32_t got) {
    if (got < header_length || bytes[0] != '~') return 0;
    const int high = hex_digit(bytes[length_at]), low = hex_digit(bytes[length_at + 1]);
    if (high < 0 || low < 0) return 0;
    return frame_overhead + static_cast<uint32_t>(high * 16 + low);
}

// A reply whose length field says that all of it has come.
inline bool whole_frame(const uint8_t* bytes, uint32_t got) {
    const uint32_t length = announced_length(bytes, got);
    return length != 0 && got >= length;
}

} // namespace kestrel

#endif
