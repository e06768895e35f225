// AscToHex on any text: the result and every destination byte must match a
// plain reference decode, nothing outside the n bytes may change, and a
// successful decode must encode back (HexToAsc) to the text in upper case.
#include "fuzz_support.h"
#include "kestrel.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using fuzz::check;
using fuzz::fill;
using fuzz::guard;
using fuzz::nibble;

} // namespace

// Input: two bytes that become the count argument's upper 16 bits (which must
// not matter), then the text; n is half the text's length.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t high = static_cast<uint32_t>(data[0] | data[1] << 8) << 16;
    const size_t n = (size - 2) / 2 > 0xFFFF ? 0xFFFF : (size - 2) / 2;
    // Heap copies of exactly the sizes the call may touch, so that the address
    // sanitizer catches a read or write one byte beyond them.
    std::vector<char> text(data + 2, data + 2 + 2 * n);
    std::vector<uint8_t> out(n + 2 * guard, fill);

    std::vector<uint8_t> want(out);
    uint16_t want_result = 0;
    for (size_t i = 0; i < n; ++i) {
        const int hi = nibble(static_cast<uint8_t>(text[2 * i]));
        const int lo = nibble(static_cast<uint8_t>(text[2 * i + 1]));
        if (hi < 0 || lo < 0) {
            want_result = 1;
            break;
        }
        want[guard + i] = static_cast<uint8_t>(hi * 16 + lo);
    }

    const uint16_t result =
        AscToHex(text.data(), out.data() + guard, high | static_cast<uint32_t>(n));
    check(result == want_result, "result differs from the reference");
    check(out == want, "destination differs from the reference (or a guard byte changed)");

    if (result == 0 && n > 0) {
        std::vector<char> back(2 * n);
        check(HexToAsc(out.data() + guard, back.data(), high | static_cast<uint32_t>(n)) == 0,
              "HexToAsc result");
        for (size_t i = 0; i < 2 * n; ++i) {
            char c = text[i];
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
            check(back[i] == c, "HexToAsc does not give the text back in upper case");
        }
    }
    return 0;
}
