#include "field_commands.h"

#include "hex_digit.h"

#include <optional>
#include <vector>

namespace sim {
namespace {

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t')
            ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<Word> four_bytes(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    Word w{};
    for (size_t i = 0; i < 4; ++i) {
        const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        w[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return w;
}

} // namespace

std::string field_command(ReaderModel& m, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto w = words(line);
    if (w.empty() || w[0].front() == '#') return "";
    if (w[0] != "tag" || w.size() < 2)
        return "unknown command (tag none | tag h4100 HEX8 | tag em4469 [HEX8] | "
               "tag h4150 [HEX8] | tag sample)";
    const std::string_view kind = w[1];
    const bool takes_hex = kind == "h4100" || kind == "em4469" || kind == "h4150";
    const size_t most = takes_hex ? 3 : 2;
    if (kind != "none" && kind != "sample" && !takes_hex)
        return "unknown tag type " + std::string(kind) + " (none, h4100, em4469, h4150, sample)";
    if (w.size() > most) return "too many words after tag " + std::string(kind);
    std::optional<Word> hex;
    if (w.size() == 3) {
        hex = four_bytes(w[2]);
        if (!hex) return "tag " + std::string(kind) + " takes eight hex digits";
    }
    if (kind == "none")
        m.empty_field();
    else if (kind == "sample")
        m.place_sample_tags();
    else if (kind == "h4100") {
        if (!hex) return "tag h4100 needs eight hex digits";
        m.place_h4100(*hex);
    } else if (kind == "em4469")
        m.place_em4469(hex.value_or(Word{0x7C, 0x2E, 0x9B, 0x41}));
    else
        m.place_h4150(hex.value_or(Word{}));
    return "";
}

} // namespace sim
