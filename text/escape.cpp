/*
 * Turns arbitrary bytes into text in three notations, each built in one pass over the input with
 * no state kept between calls. The two forms for people look at one byte at a time and write hex
 * for what is not printable ASCII. The JSON form first measures a UTF-8 sequence at each position,
 * then copies it whole, escapes a single ASCII character or substitutes U+FFFD.
 */
#include "escape.h"

#include <cstdint>

namespace text {
namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";
constexpr char lower_hex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence that starts at `at`, or 0: no
// overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8_length(std::string_view s, size_t at) {
    // Unchecked read: `at` must be inside `s`, and later bytes are read only after follows() has
    // confirmed that they exist.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[at + i]); };
    const auto follows = [&](size_t i) { return at + i < s.size() && (byte(i) & 0xC0) == 0x80; };
    const uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes, so
    // none of them is accepted as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!follows(1) || !follows(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0; // overlong
        if (lead == 0xED && byte(1) > 0x9F) return 0; // a surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!follows(1) || !follows(2) || !follows(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0; // overlong
        if (lead == 0xF4 && byte(1) > 0x8F) return 0; // above U+10FFFF
        return 4;
    }
    return 0;
}

} // namespace

std::string escaped(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xE9 is negative; unsigned, it compares correctly
        // and `u >> 4` stays a valid table index.
        const auto u = static_cast<uint8_t>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += upper_hex[u >> 4];
            out += upper_hex[u & 15];
        }
    }
    return out;
}

std::string bracketed(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<uint8_t>(c);
        // '<' itself becomes <3C>, so a '<' in the output always opens a hex pair.
        if (u >= 0x20 && u < 0x7F && c != '<') {
            out += c;
        } else {
            out += '<';
            out += upper_hex[u >> 4];
            out += upper_hex[u & 15];
            out += '>';
        }
    }
    return out;
}

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = utf8_length(bytes, at);
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            // Skip just one byte, so that decoding resumes at the next: E2 82 41 gives two U+FFFD
            // and then "A".
            ++at;
            continue;
        }
        if (n > 1) {
            out.append(bytes.substr(at, n));
            at += n;
            continue;
        }
        // Here n is 1, so the byte is ASCII.
        const char c = bytes[at++];
        const auto u = static_cast<uint8_t>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20 || u == 0x7F) {
                out += "\\u00";
                out += lower_hex[u >> 4];
                out += lower_hex[u & 15];
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

} // namespace text
