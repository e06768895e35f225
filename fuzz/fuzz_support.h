// What the fuzz targets share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline constexpr size_t guard = 16;   // bytes kept around a destination
inline constexpr uint8_t fill = 0xA5; // what guards and destinations start as

// A failed property aborts, so that libFuzzer keeps the input.
inline void check(bool ok, const char* target, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", target, what);
        std::abort();
    }
}

// Hex digit value, or -1: a reference written apart from the library's.
inline int nibble(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace fuzz
