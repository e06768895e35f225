// The demo's box text to four bytes, and the frames built from them: any text
// (cut or filled to eight characters) must give the bytes of a plain reference
// decode, zero from the first bad pair on, and every frame must carry them with
// its own STX, LEN, CMD, BCC and ETX.
#include "binary_frame.h"
#include "fuzz_support.h"
#include "kestrel.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

using fuzz::check;

void check_frame(const demo::Frame& f, uint8_t cmd, const std::vector<uint8_t>& data) {
    check(f.size() == data.size() + 5, "frame length");
    check(f[0] == 0x02 && f[f.size() - 1] == 0x03, "STX or ETX");
    check(f[1] == data.size() + 3 && f[2] == cmd, "LEN or CMD");
    uint8_t bcc = 0;
    for (size_t i = 1; i < f.size() - 2; ++i)
        bcc ^= f[i];
    check(f[f.size() - 2] == bcc, "BCC");
    for (size_t i = 0; i < data.size(); ++i)
        check(f[3 + i] == data[i], "data bytes");
}

} // namespace

// Input: the block number, then the box's text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t block = data[0];
    // A heap copy of exactly the text, so that reading past it is caught.
    const std::vector<char> text(data + 1, data + size);
    const std::string_view view(text.data(), text.size());

    demo::Quad want{};
    for (size_t i = 0; i < 4; ++i) {
        const auto at = [&](size_t k) -> uint8_t {
            return k < text.size() ? static_cast<uint8_t>(text[k]) : uint8_t{' '};
        };
        const int hi = fuzz::nibble(at(2 * i));
        const int lo = fuzz::nibble(at(2 * i + 1));
        if (hi < 0 || lo < 0) break;
        want[i] = static_cast<uint8_t>(hi * 16 + lo);
    }

    const demo::Quad got = demo::box_bytes(view, AscToHex);
    check(got == want, "bytes differ from the reference decode");
    check(demo::box_bytes(view, nullptr) == demo::Quad{}, "no codec must give zero bytes");

    check_frame(demo::write_block_frame(block, got), 0x81, {block, got[0], got[1], got[2], got[3]});
    check_frame(demo::login_frame(got), 0x82, {got[0], got[1], got[2], got[3]});
    check_frame(demo::read_block_frame(block), 0x80, {block});
    return 0;
}
