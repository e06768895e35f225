// Hex text: two ASCII digits per byte, high nibble first, never terminated.
#include "kestrel.h"

#include <errno.h>

namespace {

char digit(unsigned nibble) {
    // For 10 the sum is 10 + 0x37 = 0x41, 'A', so the output is always in upper case.
    return static_cast<char>(nibble < 10 ? 0x30 + nibble : nibble + 0x37);
}

// -1 for anything that is not 0-9, A-F or a-f.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // The low four bits of 'A' (0x41) and 'a' (0x61) are both 1, so adding 9 gives 10 for either
    // case.
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) return (c & 0x0F) + 9;
    return -1;
}

} // namespace

extern "C" uint16_t KESTREL_CALL HexToAsc(const uint8_t* src, char* dst, uint32_t count) {
    // Only the low 16 bits of the count are used: 65536 becomes 0 and nothing is written.
    const uint16_t n = static_cast<uint16_t>(count);
    for (uint16_t i = 0; i < n; ++i) {
        dst[2 * i] = digit(src[i] >> 4);
        dst[2 * i + 1] = digit(src[i] & 0x0F);
    }
    return 0;
}

extern "C" uint16_t KESTREL_CALL AscToHex(const char* src, uint8_t* dst, uint32_t count) {
    const uint16_t n = static_cast<uint16_t>(count);
    for (uint16_t i = 0; i < n; ++i) {
        const int high = nibble(src[2 * i]);
        // The second character is not read when the first is already bad.
        const int low = high < 0 ? -1 : nibble(src[2 * i + 1]);
        if (low < 0) {
            // Bytes decoded from earlier pairs stay in dst.
            errno = EINVAL;
            return 1;
        }
        dst[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return 0;
}
