// What the fuzz targets share.
#pragma once

#include "hex_digit.h"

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

// The same, naming the target this file is built into (fuzz/CMakeLists.txt).
inline void check(bool ok, const char* what) {
    check(ok, KESTREL_FUZZ_TARGET, what);
}

// Hex digit value, or -1: the virtual reader's decoder, written apart from the
// library's, is the reference.
inline int nibble(uint8_t c) {
    return sim::hex_digit(static_cast<char>(c));
}

} // namespace fuzz
