/*
 * Turns one line of text into a change of the tags in the field. The line is split into words, the
 * type is checked and the remaining words are decoded before the model is touched, so a refused
 * line leaves no half-made change. Blank lines and comments give the same empty result as success.
 */
#include "field_commands.h"

#include "hex_digit.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {
namespace {

// The views point into the caller's line, which must outlive them. No empty word is returned, so
// front() on a word is valid.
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
    // Input with CR LF line ends arrives here with the CR still attached.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto w = words(line);
    if (w.empty() || w[0].front() == '#') return "";
    if (w[0] != "tag" || w.size() < 2)
        return "unknown command (tag none | tag h4100 HEX8 | tag em4469 [HEX8] [N=HEX8]... | "
               "tag h4150 [HEX8] | tag sample)";
    const std::string_view kind = w[1];
    const std::string name(kind);
    if (kind != "none" && kind != "sample" && kind != "h4100" && kind != "em4469" &&
        kind != "h4150")
        return "unknown tag type " + name + " (none, h4100, em4469, h4150, sample)";
    // What follows the type: at most one HEX8 and, for an EM4469 tag, blocks as N=HEX8.
    std::optional<Word> hex;
    // Blocks wait here until the whole line has been accepted.
    std::vector<std::pair<unsigned, Word>> blocks;
    for (size_t i = 2; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        if (kind == "em4469" && eq != std::string_view::npos) {
            const std::string_view number = w[i].substr(0, eq);
            const auto value = four_bytes(w[i].substr(eq + 1));
            const bool digits = !number.empty() && number.size() <= 2 &&
                                number.find_first_not_of("0123456789") == std::string_view::npos;
            // At most two digits reach stoul, so it cannot throw; 99 stands for a malformed number
            // and fails the range check below.
            const unsigned block =
                digits ? static_cast<unsigned>(std::stoul(std::string(number))) : 99;
            if (block > 15 || block == 2 || !value)
                return "tag em4469 takes blocks as N=HEX8, N from 0 to 15 but not 2 (the password)";
            blocks.emplace_back(block, *value);
            continue;
        }
        // Here hex is already set if an eight-digit word came before, so a second one is refused.
        if (kind == "none" || kind == "sample" || hex) return "too many words after tag " + name;
        hex = four_bytes(w[i]);
        if (!hex) return "tag " + name + " takes eight hex digits";
    }
    if (kind == "none")
        m.empty_field();
    else if (kind == "sample")
        m.place_sample_tags();
    else if (kind == "h4100") {
        if (!hex) return "tag h4100 needs eight hex digits";
        m.place_h4100(*hex);
    } else if (kind == "em4469") {
        // The tag is placed before its blocks are written, since placing gives a fresh one. If a
        // block is named twice, the later value stays.
        m.place_em4469(hex.value_or(Word{0x7C, 0x2E, 0x9B, 0x41}));
        for (const auto& [block, value] : blocks)
            m.em4469[block] = value;
    } else
        m.place_h4150(hex.value_or(Word{}));
    return "";
}

} // namespace sim
