/*
 * Turns the text of command-line arguments into numbers and byte vectors, and throws UsageError
 * with a finished message when the text does not fit. Each check works on the text alone, so a
 * command can run them all before it touches a port. Messages that repeat the user's text pass it
 * through text::escaped first.
 */
#include "arguments.h"

#include "escape.h"
#include "kestrel.h"

#include <charconv>

namespace kestrelctl {

// Both ends are included. The range becomes a predicate and a phrase for the general overload, so
// 0 and 31 give "must be a number from 0 to 31".
unsigned number(std::string_view text, std::string_view name, unsigned lo, unsigned hi) {
    return number(
        text, name, [lo, hi](unsigned v) { return v >= lo && v <= hi; },
        "from " + std::to_string(lo) + " to " + std::to_string(hi));
}

unsigned number(std::string_view text, std::string_view name,
                const std::function<bool(unsigned)>& accept, std::string_view accepted) {
    int base = 10;
    std::string_view digits = text;
    // std::from_chars knows no 0x prefix, so it is taken off here: "0x1F" is parsed as "1F" in
    // base 16 and gives 31.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // from_chars stops quietly at the first character it cannot use, so "12a" would pass as 12
    // without the test of end. A value too large for unsigned sets error.
    const bool whole =
        !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
    // accept sees only a value that was parsed whole.
    if (!whole || !accept(value))
        throw UsageError(std::string(name) + " must be a number " + std::string(accepted) +
                         ", not \"" + text::escaped(text) + "\"");
    return value;
}

std::vector<uint8_t> hex_bytes(std::string_view text, std::string_view name, size_t bytes,
                               bool secret, size_t max_bytes) {
    const std::string n(name);
    if (bytes != 0 && text.size() != 2 * bytes)
        throw UsageError(n + " must be " + std::to_string(2 * bytes) + " hex digits (" +
                         std::to_string(bytes) + " bytes), not " + std::to_string(text.size()));
    // Reached with an odd length only when bytes is 0, as an exact length is always even.
    if (text.size() % 2 != 0)
        throw UsageError(n + " has " + std::to_string(text.size()) +
                         " hex digits: give two per byte");
    std::vector<uint8_t> out(text.size() / 2);
    if (AscToHex(text.data(), out.data(), static_cast<uint32_t>(out.size())) != 0)
        throw UsageError(n + " must be hex digits" +
                         (secret ? std::string() : ", not \"" + text::escaped(text) + "\""));
    // Applies to an exact length too, so a caller that asks for more than 256 bytes has to raise
    // max_bytes as well.
    if (out.size() > max_bytes)
        throw UsageError(n + " has " + std::to_string(out.size()) + " bytes, more than the " +
                         std::to_string(max_bytes) + " that fit");
    return out;
}

std::vector<uint8_t> exact_input(const std::vector<uint8_t>& data, size_t bytes) {
    if (data.size() != bytes)
        throw UsageError("--input holds " + std::to_string(data.size()) + " bytes, not " +
                         std::to_string(bytes));
    return data;
}

uint8_t hex_byte(std::string_view text, std::string_view name) {
    // A single digit gets a leading zero, "7" becoming "07". Empty text stays empty and fails the
    // size test, which runs before AscToHex reads two characters.
    std::string padded(text.size() == 1 ? "0" : "");
    padded += text;
    uint8_t value = 0;
    if (padded.size() != 2 || AscToHex(padded.data(), &value, 1) != 0)
        throw UsageError(std::string(name) + " \"" + text::escaped(text) +
                         "\" is not a byte: give one or two hex digits");
    return value;
}

} // namespace kestrelctl
