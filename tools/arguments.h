// Command-line arguments as numbers and bytes, checked before any port opens.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelctl {

// Bad input: reported as one line, exit status 2, before any port is opened.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A decimal number, or hex with a 0x prefix, that `accept` takes; `accepted`
// says which values those are ("from 3 to 31").
unsigned number(std::string_view text, std::string_view name, unsigned lo, unsigned hi);
unsigned number(std::string_view text, std::string_view name,
                const std::function<bool(unsigned)>& accept, std::string_view accepted);

// Hex text of exactly `bytes` bytes (0: any whole number of bytes, up to
// `max_bytes`). A wrong length is called that, apart from text that is not
// hex; a secret's text is never repeated in the message.
std::vector<uint8_t> hex_bytes(std::string_view text, std::string_view name, size_t bytes,
                               bool secret = false, size_t max_bytes = 256);

// Bytes from --input that must be exactly `bytes` long.
std::vector<uint8_t> exact_input(const std::vector<uint8_t>& data, size_t bytes);

// One byte as one or two hex digits.
uint8_t hex_byte(std::string_view text, std::string_view name);

} // namespace kestrelctl
