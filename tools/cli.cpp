#include "cli.h"

#include "kestrel.h"

#include <charconv>
#include <cstdio>
#include <unistd.h>

namespace kestrelctl {
namespace {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string named(std::string_view name, std::string_view text) {
    return std::string(name) + " \"" + std::string(text) + "\"";
}

} // namespace

unsigned number(std::string_view text, std::string_view name, unsigned lo, unsigned hi) {
    return number(
        text, name, [lo, hi](unsigned v) { return v >= lo && v <= hi; },
        "from " + std::to_string(lo) + " to " + std::to_string(hi));
}

unsigned number(std::string_view text, std::string_view name,
                const std::function<bool(unsigned)>& accept, std::string_view accepted) {
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    const bool whole = !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
    if (!whole || !accept(value))
        throw UsageError(std::string(name) + " must be a number " + std::string(accepted) +
                         ", not \"" + std::string(text) + "\"");
    return value;
}

std::vector<uint8_t> hex_bytes(std::string_view text, std::string_view name, size_t bytes,
                               bool secret, size_t max_bytes) {
    const std::string what = bytes != 0 ? std::to_string(2 * bytes) + " hex digits"
                                        : "hex digits, two per byte";
    const auto refuse = [&](const std::string& why) {
        throw UsageError(std::string(name) + " must be " + what + (secret ? "" : ", not \"" +
                         std::string(text) + "\"") + why);
    };
    if (bytes != 0 ? text.size() != 2 * bytes : text.size() % 2 != 0) refuse("");
    if (bytes == 0 && text.size() / 2 > max_bytes)
        refuse(" (at most " + std::to_string(max_bytes) + " bytes)");
    std::vector<uint8_t> out(text.size() / 2);
    if (AscToHex(text.data(), out.data(), static_cast<uint32_t>(out.size())) != 0) refuse("");
    return out;
}

uint8_t hex_byte(std::string_view text, std::string_view name) {
    const std::string padded = text.size() == 1 ? "0" + std::string(text) : std::string(text);
    uint8_t value = 0;
    if (padded.size() != 2 || AscToHex(padded.data(), &value, 1) != 0)
        throw UsageError(named(name, text) + " is not a byte: give one or two hex digits");
    return value;
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string out(2 * bytes.size(), '\0');
    HexToAsc(bytes.data(), out.data(), static_cast<uint32_t>(bytes.size()));
    return out;
}

std::string hexdump(std::span<const uint8_t> bytes, unsigned first_address) {
    std::string out;
    for (size_t at = 0; at < bytes.size(); at += 16) {
        const auto line = bytes.subspan(at, std::min<size_t>(16, bytes.size() - at));
        char address[16];
        std::snprintf(address, sizeof address, "%3zu:", first_address + at);
        out += address;
        std::string text;
        for (const uint8_t b : line) {
            out += ' ';
            out += hex(std::span(&b, 1));
            text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
        }
        out += std::string(3 * (16 - line.size()), ' ');
        out += "  |" + text + "|\n";
    }
    return out;
}

void Json::put(std::string_view key, std::string_view text) {
    fields_.emplace_back(std::string(key), quoted(text));
}

void Json::put(std::string_view key, long long value) {
    fields_.emplace_back(std::string(key), std::to_string(value));
}

void Json::put(std::string_view key, const std::vector<std::string>& texts) {
    std::string list = "[";
    for (const auto& t : texts) list += (list.size() > 1 ? "," : "") + quoted(t);
    fields_.emplace_back(std::string(key), list + "]");
}

void Json::append(const Json& more) {
    fields_.insert(fields_.end(), more.fields_.begin(), more.fields_.end());
}

std::string Json::str() const {
    std::string out = "{";
    for (const auto& [key, value] : fields_)
        out += (out.size() > 1 ? "," : "") + quoted(key) + ":" + value;
    return out + "}";
}

Progress::Progress(unsigned total) : total_(total), enabled_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::step(unsigned done, const std::string& label) {
    if (!enabled_) return;
    std::fprintf(stderr, "\r%s (%u/%u)\033[K", label.c_str(), done, total_);
    std::fflush(stderr);
    shown_ = true;
}

} // namespace kestrelctl
