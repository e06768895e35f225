#include "trace_replay.h"

#include "hex_digit.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace sim {
namespace {

struct Event {
    std::string kind; // "tx", "rx", or anything a later version adds
    std::optional<double> t;
    std::optional<long> want, got, result;
    std::string bytes;
};

[[noreturn]] void refuse(unsigned line, const std::string& why) {
    throw std::invalid_argument("trace line " + std::to_string(line) + ": " + why);
}

std::optional<double> decimal(std::string_view v) {
    const std::string s(v);
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !std::isfinite(d) || d < 0) return std::nullopt;
    return d;
}

std::optional<long> whole(std::string_view v) {
    if (v.empty() || v.size() > 9) return std::nullopt;
    long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

Event parse_event(std::string_view text, unsigned line) {
    const size_t quote = text.find('"');
    if (quote == std::string_view::npos || text.size() < quote + 2 || text.back() != '"')
        refuse(line, "no quoted bytes at the end");
    Event e;
    try {
        e.bytes = trace_unescape(text.substr(quote + 1, text.size() - quote - 2));
    } catch (const std::invalid_argument& x) {
        refuse(line, x.what());
    }
    // The fields before the bytes: a timestamp, then words and key=value pairs.
    std::string_view head = text.substr(0, quote);
    size_t index = 0;
    while (!head.empty()) {
        const size_t space = head.find(' ');
        const std::string_view word = head.substr(0, space);
        head = space == std::string_view::npos ? std::string_view{} : head.substr(space + 1);
        if (word.empty()) continue;
        ++index;
        if (index == 1) continue; // the timestamp
        const size_t eq = word.find('=');
        if (eq == std::string_view::npos) {
            if (e.kind.empty()) e.kind = std::string(word);
            continue;
        }
        const std::string_view key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "t") {
            if (!(e.t = decimal(value))) refuse(line, "bad t=");
        } else if (key == "want" || key == "got" || key == "result") {
            const auto n = whole(value);
            if (!n) refuse(line, "bad " + std::string(key) + "=");
            (key == "want" ? e.want : key == "got" ? e.got : e.result) = n;
        }
    }
    return e;
}

} // namespace

std::string trace_escape(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c >= 0x20 && c <= 0x7E)
            out += static_cast<char>(c);
        else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string trace_unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') throw std::invalid_argument("a \" inside the bytes must be escaped");
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size()) throw std::invalid_argument("a lone \\ ends the bytes");
        const char e = s[i];
        if (e == '"' || e == '\\')
            out += e;
        else if (e == 'r')
            out += '\r';
        else if (e == 'n')
            out += '\n';
        else if (e == 'x' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
                 hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else if (e == 'x')
            throw std::invalid_argument("\\x needs two hex digits");
        else
            throw std::invalid_argument(std::string("unknown escape \\") + e);
    }
    return out;
}

std::vector<TracedExchange> parse_trace(std::string_view text) {
    std::vector<TracedExchange> out;
    std::optional<TracedExchange> open; // a tx waiting for its rx
    unsigned line = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++line;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (l.find_first_not_of(' ') == std::string_view::npos || l[0] == '#') continue;
        const Event e = parse_event(l, line);
        if (e.kind == "tx") {
            if (open) refuse(open->line, "a tx without its rx");
            if (!e.t || !e.result) refuse(line, "tx needs t= and result=");
            open = TracedExchange{};
            open->line = line;
            open->frame = e.bytes;
            open->write_ms = *e.t;
            open->write_result = static_cast<int>(*e.result);
        } else if (e.kind == "rx") {
            if (!open) refuse(line, "an rx without a tx before it");
            if (!e.t || !e.want || !e.got || !e.result)
                refuse(line, "rx needs t=, want=, got= and result=");
            if (static_cast<size_t>(*e.got) != e.bytes.size())
                refuse(line, "got= is not the number of bytes");
            open->reply = e.bytes;
            open->read_ms = *e.t;
            open->want = static_cast<unsigned>(*e.want);
            open->got = static_cast<unsigned>(*e.got);
            open->read_result = static_cast<int>(*e.result);
            out.push_back(*open);
            open.reset();
        }
    }
    if (open) refuse(open->line, "a tx without its rx");
    return out;
}

ReplayPlan replay_plan(const TracedExchange& e) {
    using std::chrono::microseconds;
    ReplayPlan p;
    if (e.got == 0 || e.reply.empty()) return p;
    p.bytes = e.reply;
    const double after_ms = std::max(0.0, e.read_ms - e.write_ms);
    const auto at = [](double ms) { return microseconds(std::llround(std::max(0.0, ms) * 1000)); };
    if (e.read_result == 4) {
        // Cut off by the 1000 ms wait: the bytes kept coming less than 100 ms
        // apart. End them just before the wait does, 90 ms apart at most.
        const double gap = std::min(after_ms / e.got, 90.0);
        p.gap = at(gap);
        p.first = at(after_ms - gap * e.got);
    } else if (e.got < e.want && e.read_result == 0) {
        p.first = at(after_ms - 100); // the 100 ms gap ended the read
    } else {
        p.first = at(after_ms);
    }
    return p;
}

} // namespace sim
