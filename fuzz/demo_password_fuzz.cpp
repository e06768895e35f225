// The demo's stored default password: any stored text is taken exactly when it
// is 1 to 8 hex digits, and then unchanged; the box rule agrees with it.
#include "fuzz_support.h"
#include "hex_text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<char> text(data, data + size); // exactly the input, on the heap
    const std::string_view view(text.data(), text.size());

    bool all_hex = true;
    for (char c : text)
        all_hex = all_hex && fuzz::nibble(static_cast<uint8_t>(c)) >= 0;

    check(demo::hex_only(view) == all_hex, "hex_only differs from the reference");
    const auto parsed = demo::parse_password(view);
    const bool want = all_hex && size >= 1 && size <= 8;
    check(parsed.has_value() == want, "accepted differs from the reference");
    if (parsed) check(*parsed == view, "an accepted password was changed");
    return 0;
}
