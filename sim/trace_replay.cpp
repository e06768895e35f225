/*
 * Turns a text trace, in which a tx line is answered by an rx line, into a list of TracedExchange
 * records, and works out from a record when its reply bytes are due on replay. Text enters through
 * feed in pieces of any size; complete lines go to take, which checks them and passes them to
 * take_tx or take_rx. Those two pair up through open_, which holds the tx still waiting in each
 * (pid, port) stream and the index of its record in exchanges_. finish must come last, since it
 * takes an unterminated last line and makes the checks that need the whole trace.
 */
#include "trace_replay.h"

#include "escape.h"

#include "hex_digit.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

[[noreturn]] void refuse(uint64_t line, const std::string& why) {
    throw std::invalid_argument("trace line " + std::to_string(line) + ": " + why);
}

// What a line held, for a message: escaped (a trace may hold anything) and short.
std::string shown(std::string_view v) {
    // Cut before escaping, so that an escape sequence is never split; the result can therefore be
    // longer than 40 characters.
    const std::string e = trace_escape(v.substr(0, 40));
    return v.size() > 40 ? e + "..." : e;
}

// Digits only, at most `most` of them.
std::optional<unsigned long long> whole(std::string_view v, size_t most) {
    // The length limit also rules out overflow: callers pass at most 18, and 18 digits fit both
    // unsigned long long and long long.
    if (v.empty() || v.size() > most) return std::nullopt;
    unsigned long long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// Milliseconds as the library writes them: digits, and a point and digits.
double milliseconds(std::string_view v, uint64_t line) {
    const size_t point = v.find('.');
    const std::string_view before = v.substr(0, point);
    // With no point at all, "1" stands in for the fraction so that the digit check passes: "12" is
    // accepted, while "12." and ".5" are refused for an empty side.
    const std::string_view after = point == std::string_view::npos ? "1" : v.substr(point + 1);
    const auto digits = [](std::string_view s) {
        return !s.empty() &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // This check comes first because from_chars alone would also take forms such as "1e3", "-5" or
    // "inf".
    if (!digits(before) || !digits(after))
        refuse(line, "t=" + shown(v) + " is not milliseconds (digits, a point, digits)");
    double ms = 0;
    const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // Written as !(ms <= limit) so that a value that does not compare, such as NaN, would be
    // refused as well.
    if (error != std::errc{} || end != v.data() + v.size() || !(ms <= trace_t_limit_ms))
        refuse(line, "t=" + shown(v) + " is above a day (86400000 ms)");
    return ms;
}

// One line's fields, as far as the replay reads them.
struct Fields {
    std::string_view event;
    std::optional<std::string_view> bytes; // from the opening quote to the end of the line
    std::map<std::string_view, std::string_view> known;
};

// The keys the replay reads: of an unknown event only those that say whose
// lines were lost.
bool known_key(std::string_view event, std::string_view k) {
    if (k == "pid" || k == "dropped") return true;
    const bool tx = event == "tx", rx = event == "rx";
    // A key that is not listed for its event is never stored, so its value is not checked and it
    // may be repeated; want= on a tx line is skipped this way.
    if (!tx && !rx) return false;
    return k == "port" || k == "com" || k == "t" || k == "result" ||
           (rx && (k == "want" || k == "got"));
}

Fields split(std::string_view l, uint64_t line) {
    Fields f;
    // Pairs are set aside until the whole line is read, because known_key depends on the event,
    // and the event may come after some of the pairs.
    std::vector<std::string_view> pairs;
    size_t words = 0;
    for (size_t i = 0; i < l.size();) {
        if (l[i] == ' ') {
            ++i;
            continue;
        }
        // Only a quote that starts a word opens the bytes. Spaces after it belong to them, so
        // nothing behind the quote is split into words.
        if (l[i] == '"' && words > 0) { // the bytes run to the end of the line
            f.bytes = l.substr(i);
            break;
        }
        // find returns npos for the last word, and min turns that into the end of the line.
        const size_t end = std::min(l.find(' ', i), l.size());
        const std::string_view word = l.substr(i, end - i);
        i = end;
        if (words++ == 0) continue; // the timestamp
        if (word.find('=') != std::string_view::npos) {
            pairs.push_back(word);
        } else if (f.event.empty()) {
            f.event = word;
        } else {
            refuse(line, "two events, " + shown(f.event) + " and " + shown(word));
        }
    }
    if (f.event.empty()) refuse(line, "no event after the timestamp");
    for (std::string_view p : pairs) {
        const size_t eq = p.find('=');
        const std::string_view key = p.substr(0, eq);
        if (!known_key(f.event, key)) continue;
        // emplace leaves an existing entry alone and reports false, which is how a repeated key is
        // noticed.
        if (!f.known.emplace(key, p.substr(eq + 1)).second)
            refuse(line, std::string(key) + "= twice");
    }
    return f;
}

// A missing key gives nullopt and leaves the decision to the caller; a key that is there but is
// not a number of at most `most` digits is refused.
std::optional<unsigned long long> field(const Fields& f, std::string_view key, size_t most,
                                        uint64_t line) {
    const auto it = f.known.find(key);
    if (it == f.known.end()) return std::nullopt;
    const auto n = whole(it->second, most);
    if (!n) refuse(line, std::string(key) + "=" + shown(it->second) + " is not a number");
    return n;
}

unsigned long long needed(const Fields& f, std::string_view key, uint64_t line) {
    // Nine digits give at most 999999999, which fits the int and unsigned that take casts the
    // result to.
    const auto n = field(f, key, 9, line);
    if (!n) refuse(line, std::string(f.event) + " needs " + std::string(key) + "=");
    return *n;
}

// The set is ordered, so 0, which stands for a missing com=, is named first: {0, 1, 3} gives
// "lines without com= (version 1), com=1 and com=3".
std::string list_readers(const std::set<unsigned>& coms) {
    std::string out;
    size_t i = 0;
    for (unsigned c : coms) {
        if (i > 0) out += i + 1 == coms.size() ? " and " : ", ";
        out += c == 0 ? "lines without com= (version 1)" : "com=" + std::to_string(c);
        ++i;
    }
    return out;
}

} // namespace

// Splits the text into lines and keeps an unfinished one in partial_ for the next call, so a line
// may be spread over several pieces.
void TraceParser::feed(std::string_view text) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view piece = text.substr(0, nl);
        // Checked before anything is appended, so partial_ never grows past the limit even if no
        // newline ever comes. The line is numbered line_ + 1 because take has not counted it yet.
        if (partial_.size() + piece.size() > trace_line_limit)
            refuse(line_ + 1, "longer than " + std::to_string(trace_line_limit) + " bytes");
        if (nl == std::string_view::npos) {
            partial_.append(piece);
            return;
        }
        // A line that lies whole within this piece is parsed in place, without a copy.
        if (partial_.empty()) {
            take(piece);
        } else {
            partial_.append(piece);
            take(partial_);
            partial_.clear();
        }
        text.remove_prefix(nl + 1);
    }
}

struct TraceParser::Event {
    // Parsed numbers are digits only and so never negative, which keeps -1 from clashing with a
    // real pid or port.
    std::pair<long long, long long> stream; // (pid, port), -1 for one that is missing
    unsigned com = 0;
    double t = 0;
    int result = 0;
    unsigned want = 0, got = 0;
    std::string bytes;
    bool dropped = false;
};

void TraceParser::take(std::string_view l) {
    // Counted before blank and comment lines are skipped, so that line numbers in messages match
    // the file.
    ++line_;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.find_first_not_of(' ') == std::string_view::npos || l[0] == '#') return;
    const Fields f = split(l, line_);
    const auto pid = field(f, "pid", 10, line_);
    const long long who = pid ? static_cast<long long>(*pid) : -1;
    // Read before the event is looked at, so that a loss is recorded even when an event this
    // parser does not know carries it.
    const auto dropped = field(f, "dropped", 18, line_);
    if (dropped && *dropped == 0) refuse(line_, "dropped=0: nothing was lost");
    if (dropped) {
        // What that process wrote before is incomplete; its streams start again.
        drops_.push_back({line_, who, *dropped});
        for (auto it = open_.begin(); it != open_.end();)
            it = it->first.first == who ? open_.erase(it) : std::next(it);
    }
    const bool tx = f.event == "tx";
    // Unknown events leave here, before the fields that only tx and rx must have are demanded.
    if (!tx && f.event != "rx") return; // an event of a later version
    Event e;
    const auto port = field(f, "port", 10, line_);
    e.stream = {who, port ? static_cast<long long>(*port) : -1};
    const auto com = field(f, "com", 1, line_);
    if (com && (*com < 1 || *com > 8)) refuse(line_, "com= is 1 to 8");
    // 0 means that the line had no com=; the range check above keeps a written com= from being 0.
    e.com = com ? static_cast<unsigned>(*com) : 0;
    const auto t = f.known.find("t");
    if (t == f.known.end()) refuse(line_, std::string(f.event) + " needs t=");
    e.t = milliseconds(t->second, line_);
    e.result = static_cast<int>(needed(f, "result", line_));
    if (!tx) {
        e.want = static_cast<unsigned>(needed(f, "want", line_));
        e.got = static_cast<unsigned>(needed(f, "got", line_));
    }
    if (!f.bytes) refuse(line_, std::string(f.event) + " needs its quoted bytes");
    const std::string_view quoted = *f.bytes;
    if (quoted.size() < 2 || quoted.back() != '"')
        refuse(line_, "the quoted bytes do not end the line with \"");
    try {
        // Only the outer quotes are taken off. If the last quote was itself escaped, as in "ab\",
        // what remains ends in a lone backslash and trace_unescape refuses it.
        e.bytes = trace_unescape(quoted.substr(1, quoted.size() - 2));
    } catch (const std::invalid_argument& x) {
        refuse(line_, x.what());
    }
    // Lets take_rx accept an rx whose tx may have been among the lost lines.
    e.dropped = dropped.has_value();
    if (tx)
        take_tx(e);
    else
        take_rx(e);
}

// Opens an exchange. A stream holds one unanswered tx at a time, so a second one is refused,
// naming the line of the first.
void TraceParser::take_tx(Event& t) {
    const auto open = open_.find(t.stream);
    if (open != open_.end())
        refuse(open->second.line, "a tx without its rx (line " + std::to_string(line_) +
                                      " is the next tx of the same pid= and port=)");
    // Every reader is noted, including those whose exchanges are not kept, because finish decides
    // from this set whether the choice of reader was clear.
    coms_.insert(t.com);
    // Without a chosen com, the reader of the first tx is the one kept; finish refuses the trace
    // if others turn up.
    if (!kept_) kept_ = com_ != 0 ? com_ : t.com;
    // npos marks an exchange of another reader: it is still tracked in open_, so its lines are
    // checked for order, but it has no record.
    size_t index = std::string::npos;
    if (t.com == *kept_) { // the others' exchanges cost nothing
        TracedExchange e;
        e.line = line_;
        e.frame = std::move(t.bytes);
        e.write_ms = t.t;
        e.write_result = t.result;
        e.com = t.com;
        e.pid = t.stream.first;
        // An index rather than a pointer, since exchanges_ may move its elements as it grows.
        index = exchanges_.size();
        exchanges_.push_back(std::move(e));
    }
    open_.emplace(t.stream, Open{line_, t.com, index});
}

// Completes the exchange that take_tx opened for the same stream and frees the stream for its next
// tx. The checks apply to all readers; only a kept one has a record to fill.
void TraceParser::take_rx(Event& r) {
    const auto open = open_.find(r.stream);
    if (open == open_.end()) {
        if (r.dropped) return; // its tx was lost
        refuse(line_, "an rx without a tx before it (of the same pid= and port=)");
    }
    if (open->second.com != r.com)
        refuse(line_,
               "com= differs from its tx's (line " + std::to_string(open->second.line) + ")");
    if (r.got != r.bytes.size()) refuse(line_, "got= is not the number of bytes");
    if (open->second.index != std::string::npos) {
        TracedExchange& e = exchanges_[open->second.index];
        e.reply = std::move(r.bytes);
        e.read_ms = r.t;
        e.want = r.want;
        e.got = r.got;
        e.read_result = r.result;
    }
    open_.erase(open);
}

// Ends the parse and moves the records out, so a parser serves for one trace only.
std::vector<TracedExchange> TraceParser::finish() {
    // The last line may lack its newline, in which case feed has left it in partial_.
    if (!partial_.empty()) {
        take(partial_);
        partial_.clear();
    }
    // The last tx of a program killed during the read: it got no reply.
    for (const auto& [stream, open] : open_) {
        if (open.index == std::string::npos) continue;
        TracedExchange& e = exchanges_[open.index];
        e.answered = false;
        e.read_ms = e.write_ms;
        // The value that replay_plan treats as a read ended by the wait.
        e.read_result = 4;
    }
    open_.clear();
    // Checked only when no com was given; lines without com= count as a reader of their own, so
    // mixing them with com=1 is refused too.
    if (com_ == 0 && coms_.size() > 1)
        throw std::invalid_argument("the trace holds the exchanges of several readers (" +
                                    list_readers(coms_) + "): pick one with --com N");
    if (com_ != 0 && !coms_.contains(com_))
        throw std::invalid_argument(
            "no exchange with com=" + std::to_string(com_) + " in the trace (it holds " +
            (coms_.empty() ? std::string("none") : list_readers(coms_)) + ")");
    // A loss matters only if its pid wrote an exchange that was kept: lines lost by another
    // process do not spoil the trace. Where in the trace the loss happened makes no difference.
    std::set<long long> pids;
    for (const TracedExchange& e : exchanges_)
        pids.insert(e.pid);
    for (const Drop& d : drops_)
        if (pids.contains(d.pid))
            refuse(d.line, std::to_string(d.count) +
                               " lines were lost before it (the trace could not be written "
                               "in time): the reader's exchanges are not all there");
    return std::move(exchanges_);
}

// A com of 0 means that none was chosen, and the trace must then hold a single reader.
std::vector<TracedExchange> parse_trace(std::string_view text, unsigned com) {
    TraceParser p(com);
    p.feed(text);
    return p.finish();
}

std::vector<TracedExchange> read_trace(const std::string& path, unsigned com) {
    // Non-blocking, so that a FIFO is refused rather than waited for.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::invalid_argument("cannot read " + path + ": " + std::strerror(errno));
    // Closes the descriptor on every way out, including the exceptions thrown below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    // Asked of the open descriptor, not the path, so the answer is about the very file that is
    // read.
    if (fstat(fd, &st) != 0)
        throw std::invalid_argument("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) {
        const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                           : S_ISBLK(st.st_mode)  ? "a block device"
                                                  : "not a file";
        throw std::invalid_argument(path + ": not a regular file (" + kind + ")");
    }
    TraceParser parser(com);
    try {
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
            if (n == 0) break;
            parser.feed(std::string_view(buf, static_cast<size_t>(n)));
        }
        return parser.finish();
    } catch (const std::invalid_argument& e) {
        // Parser messages know only the line, so the path is put in front here. The read error
        // caught below already names it and only changes type, which leaves callers one exception
        // type for both.
        throw std::invalid_argument(path + ": " + e.what());
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument(e.what());
    }
}

// The trace writes its bytes as a person reads them anywhere in the project.
std::string trace_escape(std::string_view bytes) {
    return text::escaped(bytes);
}

// Accepts printable ASCII and the escapes \", \\, \r, \n and \x with two hex digits; anything else
// is refused rather than passed through.
std::string trace_unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') throw std::invalid_argument("a \" inside the bytes must be escaped");
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E)
            throw std::invalid_argument("a raw byte " + trace_escape(std::string(1, c)) +
                                        " inside the bytes must be escaped");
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

// Works back from when the read ended to when the bytes must start. Without reply bytes the plan
// stays as it was constructed.
ReplayPlan replay_plan(const TracedExchange& e) {
    using std::chrono::microseconds;
    ReplayPlan p;
    if (e.got == 0 || e.reply.empty()) return p;
    p.bytes = e.reply;
    // Clamped, as the trace may give the rx an earlier time than its tx.
    const double after_ms = std::max(0.0, e.read_ms - e.write_ms);
    // Rounds to whole microseconds, 1.5 ms giving 1500, and turns a negative time into 0.
    const auto at = [](double ms) { return microseconds(std::llround(std::max(0.0, ms) * 1000)); };
    if (e.read_result == 4) {
        // Cut off by the 1000 ms wait: the bytes kept coming less than 100 ms
        // apart. End them just before the wait does, 90 ms apart at most.
        const double gap = std::min(after_ms / e.got, 90.0);
        p.gap = at(gap);
        p.first = at(after_ms - gap * e.got);
    } else if (e.got < e.want && e.read_result == 0) {
        // A read that gave 3 of 8 bytes after 130 ms had its bytes at 30 ms; under 100 ms the
        // difference is negative and becomes 0.
        p.first = at(after_ms - 100); // the 100 ms gap ended the read
    } else {
        p.first = at(after_ms);
    }
    return p;
}

// A * in the traced frame stands for any one byte, so lengths must still agree. It works one way
// only: a * in frame matches nothing but a traced *.
bool trace_frame_matches(const std::string& traced, const std::string& frame) {
    if (traced.size() != frame.size()) return false;
    for (size_t i = 0; i < traced.size(); ++i)
        if (traced[i] != frame[i] && traced[i] != '*') return false;
    return true;
}

} // namespace sim
