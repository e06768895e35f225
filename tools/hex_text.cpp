/*
 * Formats bytes for the reports: hex() leaves the digits to the library's HexToAsc, while
 * hexdump() builds its lines with snprintf and pads a short last line so that the text column
 * stays aligned.
 */
#include "hex_text.h"

#include "kestrel.h"

#include <algorithm>
#include <cstdio>

namespace kestrelctl {

std::string hex(std::span<const uint8_t> bytes) {
    // Two digits per byte, sized before HexToAsc writes into it.
    std::string out(2 * bytes.size(), '\0');
    HexToAsc(bytes.data(), out.data(), static_cast<uint32_t>(bytes.size()));
    return out;
}

std::string hexdump(std::span<const uint8_t> bytes, unsigned first_address) {
    std::string out;
    if (bytes.empty()) return out;
    char field[16];
    for (size_t at = 0; at < bytes.size(); at += 16) {
        const auto line = bytes.subspan(at, std::min<size_t>(16, bytes.size() - at));
        // Lines count from first_address, not from a multiple of 16: from 5, the second line is
        // 00000015.
        std::snprintf(field, sizeof field, "%08zx ", first_address + at);
        out += field;
        std::string text;
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (i < line.size()) {
                std::snprintf(field, sizeof field, " %02x", line[i]);
                out += field;
                text += line[i] >= 0x20 && line[i] < 0x7F ? static_cast<char>(line[i]) : '.';
            } else {
                out += "   ";
            }
        }
        out += "  |" + text + "|\n";
    }
    std::snprintf(field, sizeof field, "%08zx\n", first_address + bytes.size());
    return out + field;
}

} // namespace kestrelctl
