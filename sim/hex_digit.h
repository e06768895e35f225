// The virtual reader's one hex-digit decoder.
#pragma once

namespace sim {

// 0..15 for 0-9, A-F, a-f; -1 for anything else.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace sim
