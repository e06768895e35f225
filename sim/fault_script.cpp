#include "fault_script.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "\x" takes exactly two hex digits; anything else is a mistake in the script,
// not a byte to guess.
std::string unescape(std::string_view s, const std::string& item) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 's') out += ' ';
        else if (c == 'x') {
            const int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
            if (hi < 0 || lo < 0)
                throw std::invalid_argument("\\x needs two hex digits in fault item: " + item);
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else out += c;
    }
    return out;
}

int number(const std::string& v, const std::string& item) {
    try {
        size_t used = 0;
        const int n = std::stoi(v, &used);
        if (used == v.size() && n >= 0) return n;
    } catch (const std::exception&) {
    }
    throw std::invalid_argument("bad number in fault item: " + item);
}

} // namespace

std::vector<Fault> parse_faults(std::string_view text) {
    std::vector<Fault> faults;
    std::string all(text);
    std::stringstream items(all);
    std::string item;
    while (std::getline(items, item, ';')) {
        std::stringstream fields(item);
        std::string field;
        Fault f;
        bool any = false;
        while (fields >> field) {
            any = true;
            const auto eq = field.find('=');
            const std::string key = field.substr(0, eq);
            const std::string value = eq == std::string::npos ? "" : unescape(field.substr(eq + 1), item);
            if (key == "on") f.on = static_cast<unsigned>(number(value, item));
            else if (key == "silent") f.silent = true;
            else if (key == "cut") f.cut = number(value, item);
            else if (key == "trailing") f.trailing = value;
            else if (key == "delay") f.delay_ms = number(value, item);
            else if (key == "gap") f.gap_ms = number(value, item);
            else if (key == "first" && value.size() == 1) f.first = value[0];
            else if (key == "status" && value.size() == 2) f.status = value;
            else if (key == "data") f.data = value;
            else if (key == "lower") f.lower = true;
            else if (key == "raw") f.raw = value;
            else if (key == "hangup") f.hangup = true;
            else throw std::invalid_argument("unknown fault field: " + field);
        }
        if (any) faults.push_back(f);
    }
    return faults;
}

std::string apply_fault(const Fault& f, std::string r) {
    if (!f.raw.empty()) r = f.raw;
    if (f.lower)
        for (char& c : r)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(std::tolower(c));
    if (!f.status.empty() && r.size() >= 5) r.replace(3, 2, f.status);
    if (!f.data.empty() && r.size() >= 7) r.replace(7, std::min(f.data.size(), r.size() - 7), f.data);
    if (f.first && !r.empty()) r[0] = *f.first;
    r += f.trailing;
    if (f.cut >= 0 && static_cast<size_t>(f.cut) < r.size()) r.resize(static_cast<size_t>(f.cut));
    return r;
}

} // namespace sim
