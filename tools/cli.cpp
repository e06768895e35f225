/*
 * Checks and converts command-line text, and formats what a command gives back as hex, a hexdump,
 * a timestamp or a JSON object. The input checks throw UsageError with a complete message, in
 * which the user's text goes through printable first. Json stores each value already written as
 * JSON, so putting a field does the quoting and str only joins the pieces. Progress draws over a
 * single stderr line and wipes it in its destructor, so its lifetime should span just the work it
 * reports on.
 */
#include "cli.h"

#include "kestrel.h"
#include "platform.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace kestrelctl {
namespace {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the u < 0x20 test
        // without this cast.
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
    return std::string(name) + " \"" + printable(text) + "\"";
}

} // namespace

std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out += c;
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", u);
            out += esc;
        }
    }
    return out;
}

unsigned number(std::string_view text, std::string_view name, unsigned lo, unsigned hi) {
    // The lambda copies lo and hi, and the phrase repeats them, so the test and the message cannot
    // disagree.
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
    // Three ways to fail: nothing after the prefix ("0x"), a value out of range for unsigned, or
    // characters left over ("12a").
    const bool whole =
        !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
    if (!whole || !accept(value))
        throw UsageError(std::string(name) + " must be a number " + std::string(accepted) +
                         ", not \"" + printable(text) + "\"");
    return value;
}

std::vector<uint8_t> hex_bytes(std::string_view text, std::string_view name, size_t bytes,
                               bool secret, size_t max_bytes) {
    const std::string n(name);
    // Length errors give only a count, never the text, so they need no special case for a secret.
    if (bytes != 0 && text.size() != 2 * bytes)
        throw UsageError(n + " must be " + std::to_string(2 * bytes) + " hex digits (" +
                         std::to_string(bytes) + " bytes), not " + std::to_string(text.size()));
    if (text.size() % 2 != 0)
        throw UsageError(n + " has " + std::to_string(text.size()) +
                         " hex digits: give two per byte");
    std::vector<uint8_t> out(text.size() / 2);
    // The message leaves the text out when secret is set.
    if (AscToHex(text.data(), out.data(), static_cast<uint32_t>(out.size())) != 0)
        throw UsageError(n + " must be hex digits" +
                         (secret ? std::string() : ", not \"" + printable(text) + "\""));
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
    std::string padded(text.size() == 1 ? "0" : "");
    padded += text;
    uint8_t value = 0;
    if (padded.size() != 2 || AscToHex(padded.data(), &value, 1) != 0)
        throw UsageError(named(name, text) + " is not a byte: give one or two hex digits");
    return value;
}

std::string hex(std::span<const uint8_t> bytes) {
    // Sized up front at two characters per byte, because HexToAsc writes through a bare pointer
    // and cannot grow the string.
    std::string out(2 * bytes.size(), '\0');
    HexToAsc(bytes.data(), out.data(), static_cast<uint32_t>(bytes.size()));
    return out;
}

// Builds one line per 16 bytes. Twenty bytes from address 0 give lines at 00000000 and 00000010,
// the second with four bytes, and then the closing address 00000014.
std::string hexdump(std::span<const uint8_t> bytes, unsigned first_address) {
    std::string out;
    // No data gives no output at all, not even the closing address.
    if (bytes.empty()) return out;
    char field[16];
    for (size_t at = 0; at < bytes.size(); at += 16) {
        const auto line = bytes.subspan(at, std::min<size_t>(16, bytes.size() - at));
        std::snprintf(field, sizeof field, "%08zx ", first_address + at);
        out += field;
        std::string text;
        for (size_t i = 0; i < 16; ++i) {
            // The wider gap between the eighth and ninth byte.
            if (i == 8) out += ' ';
            if (i < line.size()) {
                std::snprintf(field, sizeof field, " %02x", line[i]);
                out += field;
                text += line[i] >= 0x20 && line[i] < 0x7F ? static_cast<char>(line[i]) : '.';
            } else {
                // As wide as " %02x", so the text column of a short last line stays under the
                // others.
                out += "   ";
            }
        }
        out += "  |" + text + "|\n";
    }
    std::snprintf(field, sizeof field, "%08zx\n", first_address + bytes.size());
    return out + field;
}

// Seconds and fraction come from one clock reading, so they belong together. The fraction is cut
// to microseconds, not rounded, and padded with zeros: 1234567 ns gives ".001234Z".
std::string utc_timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // strftime returns the length without the NUL, so the fraction starts right on the terminator.
    std::snprintf(text + n, sizeof text - n, ".%06ldZ", now.tv_nsec / 1000);
    return text;
}

// Keys are not compared with those already there: putting a key twice writes it twice.
void Json::put(std::string_view key, std::string_view text) {
    fields_.emplace_back(std::string(key), quoted(text));
}

void Json::put(std::string_view key, long long value) {
    fields_.emplace_back(std::string(key), std::to_string(value));
}

void Json::put(std::string_view key, const std::vector<std::string>& texts) {
    std::string list = "[";
    for (const auto& t : texts)
        list.append(list.size() > 1 ? "," : "").append(quoted(t));
    fields_.emplace_back(std::string(key), list + "]");
}

// Passed to put, a bool would convert to long long and be written as 1 or 0.
void Json::put_flag(std::string_view key, bool value) {
    fields_.emplace_back(std::string(key), value ? "true" : "false");
}

// The fields of more go after the ones already here, in their own order. It must be a different
// object, as a vector cannot insert a range of itself.
void Json::append(const Json& more) {
    fields_.insert(fields_.end(), more.fields_.begin(), more.fields_.end());
}

std::string Json::str() const {
    std::string out = "{";
    // Keys are kept raw and quoted here; values are JSON already, and quoting them again would
    // turn numbers and lists into strings.
    for (const auto& [key, value] : fields_)
        out.append(out.size() > 1 ? "," : "").append(quoted(key)).append(":").append(value);
    return out + "}";
}

Progress::Progress(unsigned total) : total_(total), enabled_(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
    // Only a line that was drawn is wiped, so stderr gets no escape codes when it is not a
    // terminal or no step ran.
    if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::step(unsigned done, const std::string& label) {
    if (!enabled_) return;
    // The erase after the text removes what a longer earlier label left behind.
    std::fprintf(stderr, "\r%s (%u/%u)\033[K", label.c_str(), done, total_);
    std::fflush(stderr);
    shown_ = true;
}

} // namespace kestrelctl
