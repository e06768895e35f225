// The rules on the text of the password and data boxes, in plain C++ (no Qt),
// so that the fuzz targets check the same code the window runs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace demo {

inline constexpr size_t box_length = 8; // characters a box holds at most

// The characters a box takes: 0-9, A-F and a-f. Everything else is refused,
// by the key filter for typed keys and by the box itself for pasted text.
constexpr bool is_hex_digit(unsigned code) {
    return (code >= 48 && code <= 57) || (code >= 65 && code <= 70) || (code >= 97 && code <= 102);
}

// Whether every character is a hex digit (true for the empty text).
bool hex_only(std::string_view text);

// A stored default password: 1 to 8 hex digits, taken as they are; anything
// else gives nothing.
std::optional<std::string> parse_password(std::string_view stored);

} // namespace demo
