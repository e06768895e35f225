/*
 * Tests whether text fits a box's rules, and passes a stored password on unchanged.
 */
#include "hex_text.h"

#include <algorithm>

namespace demo {

bool hex_only(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return is_hex_digit(static_cast<unsigned char>(c)); });
}

std::optional<std::string> parse_password(std::string_view stored) {
    // hex_only accepts empty text, so empty needs its own test.
    if (stored.empty() || stored.size() > box_length || !hex_only(stored)) return std::nullopt;
    return std::string(stored);
}

} // namespace demo
