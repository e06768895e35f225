#include "fault_script.h"

#include "hex_digit.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

[[noreturn]] void refuse(const std::string& why, const std::string& item) {
    throw std::invalid_argument(why + " in fault item: " + item);
}

// "\x" takes exactly two hex digits; anything else is a mistake in the script,
// not a byte to guess.
std::string unescape(std::string_view s, const std::string& item) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'r')
            out += '\r';
        else if (c == 'n')
            out += '\n';
        else if (c == 's')
            out += ' ';
        else if (c == 'x') {
            // A missing digit counts as a bad one, so "\x4" at the end of a value is refused and
            // nothing is read past the end.
            const int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) refuse("\\x needs two hex digits", item);
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else
            out += c;
    }
    return out;
}

int number(const std::string& v, const std::string& item) {
    try {
        size_t used = 0;
        const int n = std::stoi(v, &used);
        // stoi accepts leading blanks, a sign and trailing text, so these checks refuse "+5" and
        // "5ms". An empty string makes stoi throw before v[0] is looked at.
        if (used == v.size() && n >= 0 && std::isdigit(static_cast<unsigned char>(v[0]))) return n;
    } catch (const std::exception&) {
    }
    refuse("bad number", item);
}

std::vector<int> numbers(const std::string& v, const std::string& item) {
    std::vector<int> out;
    std::stringstream list(v);
    std::string one;
    while (std::getline(list, one, ','))
        out.push_back(number(one, item));
    // getline yields no empty last entry, so "5,80," would pass as two numbers without the check
    // for a final comma. An empty entry in the middle already fails in number().
    if (out.empty() || v.back() == ',') refuse("bad list of numbers", item);
    return out;
}

void corrupt_field(Fault& f, const std::string& v, const std::string& item) {
    const auto slash = v.find('/');
    // "8/41" gives position 8 and mask 0x41. Without a slash the whole text is the position and
    // the mask keeps its default of 1.
    f.corrupt = number(v.substr(0, slash), item);
    if (slash == std::string::npos) return;
    const std::string mask = v.substr(slash + 1);
    const int hi = mask.size() == 2 ? hex_digit(mask[0]) : -1;
    const int lo = mask.size() == 2 ? hex_digit(mask[1]) : -1;
    // XOR with zero would leave the byte as it was, and the fault would do nothing.
    if (hi < 0 || lo < 0 || hi * 16 + lo == 0)
        refuse("corrupt=N/HH needs a non-zero mask of two hex digits", item);
    f.corrupt_mask = static_cast<unsigned>(hi * 16 + lo);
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
            const bool flag =
                key == "silent" || key == "lower" || key == "hangup" || key == "drop-busy";
            const bool known = flag || key == "on" || key == "cut" || key == "trailing" ||
                               key == "delay" || key == "gap" || key == "gaps" || key == "first" ||
                               key == "status" || key == "data" || key == "raw" ||
                               key == "corrupt" || key == "stall" || key == "again" || key == "cmd";
            if (!known) refuse("unknown fault field " + field, item);
            if (flag && eq != std::string::npos) refuse(key + " takes no value", item);
            if (flag) {
                (key == "silent"      ? f.silent
                 : key == "lower"     ? f.lower
                 : key == "drop-busy" ? f.drop_busy
                                      : f.hangup) = true;
                continue;
            }
            if (eq == std::string::npos || eq + 1 == field.size())
                refuse(key + " needs a value", item);
            const std::string value = unescape(field.substr(eq + 1), item);
            if (key == "on")
                f.on = static_cast<unsigned>(number(value, item));
            else if (key == "cut")
                f.cut = number(value, item);
            else if (key == "trailing")
                f.trailing = value;
            else if (key == "delay")
                f.delay_ms = number(value, item);
            else if (key == "again") {
                f.again_ms = number(value, item);
                if (f.again_ms == 0) refuse("again needs a time above 0", item);
            } else if (key == "cmd") {
                if (value.size() != 2 || hex_digit(value[0]) < 0 || hex_digit(value[1]) < 0)
                    refuse("cmd takes a command code of two characters", item);
                f.command = value;
            } else if (key == "gap")
                f.gap_ms = number(value, item);
            else if (key == "gaps")
                f.gaps_ms = numbers(value, item);
            else if (key == "first") {
                if (value.size() != 1) refuse("first takes one character", item);
                f.first = value[0];
            } else if (key == "status") {
                if (value.size() != 2) refuse("status takes two characters", item);
                f.status = value;
            } else if (key == "data")
                f.data = value;
            else if (key == "raw")
                f.raw = value;
            else if (key == "corrupt")
                corrupt_field(f, value, item);
            else if (key == "stall") {
                f.stall_ms = number(value, item);
                if (f.stall_ms == 0) refuse("stall needs a time above 0 ms", item);
            }
        }
        if (any) faults.push_back(f);
    }
    return faults;
}

namespace {

// A reader that answers so computes its checksum over what it sends: the
// status, data and case faults are the reader's own answer, not line noise.
void reckon_checksum(std::string& r, bool lower) {
    // A reply too short for a checksum field, or one that does not end in CR, stays as it is.
    if (r.size() < 10 || r.back() != '\r') return;
    unsigned sum = 0;
    for (size_t i = 1; i + 3 < r.size(); ++i)
        sum += static_cast<unsigned char>(r[i]);
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    r[r.size() - 3] = digits[(sum >> 4) & 15];
    r[r.size() - 2] = digits[sum & 15];
}

} // namespace

// Raw text replaces the reply first, and lower case comes before status and data, so the letters
// given in those two keep their case.
std::string apply_fault(const Fault& f, std::string r) {
    if (!f.raw.empty()) r = f.raw;
    if (f.lower)
        for (char& c : r)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(std::tolower(c));
    if (!f.status.empty() && r.size() >= 5) r.replace(3, 2, f.status);
    if (!f.data.empty() && r.size() >= 7)
        r.replace(7, std::min(f.data.size(), r.size() - 7), f.data);
    // Raw text goes out as the script wrote it, without a new checksum.
    if (f.raw.empty() && (f.lower || !f.status.empty() || !f.data.empty()))
        reckon_checksum(r, f.lower);
    // From here on the checksum is no longer adjusted, so a changed first character or a corrupted
    // byte reaches the receiver as an error.
    if (f.first && !r.empty()) r[0] = *f.first;
    if (f.corrupt >= 0 && static_cast<size_t>(f.corrupt) < r.size()) {
        auto& c = r[static_cast<size_t>(f.corrupt)];
        c = static_cast<char>(static_cast<unsigned char>(c) ^ f.corrupt_mask);
    }
    r += f.trailing;
    // Cutting comes last, so the count includes the trailing characters.
    if (f.cut >= 0 && static_cast<size_t>(f.cut) < r.size()) r.resize(static_cast<size_t>(f.cut));
    return r;
}

int gap_before(const Fault& f, size_t i) {
    if (i == 0) return 0;
    // The list repeats: with gaps=5,80,20 characters 1, 2 and 3 wait 5, 80 and 20 ms, and
    // character 4 waits 5 again.
    if (!f.gaps_ms.empty()) return f.gaps_ms[(i - 1) % f.gaps_ms.size()];
    return f.gap_ms;
}

} // namespace sim
