/*
 * Follows one reader through kestreld's Unix socket and turns the daemon's JSON lines into watch
 * events. The job builds a Subscriber, whose run subscribes, handles the events that came along
 * with the answer, and then alternates between waiting on the socket and handling what arrives.
 * Connection owns the descriptor and cuts the byte stream into lines; Subscriber decides whether a
 * loss ends the watch or starts retries. The outcome goes into the Report, which the handling code
 * fills before it ends the watch.
 */
#include "kestreld_watch.h"

#include "errno_names.h"
#include "escape.h"
#include "finish.h"
#include "open_error.h"
#include "utc_time.h"
#include "watch_events.h"
#include "watch_wait.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrelctl {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The daemon's lines are short; a longer one is not kestreld speaking.
constexpr size_t max_line = 65536;

// A missing key or a value of another type reads as "", so an odd field from the daemon raises no
// exception here.
std::string text_of(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One connection to the JSON face, read line by line.
class Connection {
  public:
    ~Connection() { close_fd(); }

    // 0, or the errno of the connect.
    int connect_to(const std::string& path) {
        close_fd();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The terminating NUL has to fit as well, so a path that fills sun_path exactly is refused
        // too.
        if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return errno;
        if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // Saved first, because closing the descriptor may change errno.
            const int err = errno;
            close_fd();
            return err;
        }
        // Half a line left from an earlier connection would otherwise be glued to the first line
        // of this one.
        buffer_.clear();
        broken_.clear();
        return 0;
    }

    bool send_line(const json& j) {
        const std::string line = j.dump() + "\n";
        size_t done = 0;
        while (done < line.size()) {
            // send may take only part of the line, hence the loop. MSG_NOSIGNAL makes a vanished
            // daemon an error return instead of a SIGPIPE that would end the process.
            const ssize_t n = send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The lines that came in one read; nullopt: the connection ended.
    std::optional<std::vector<json>> receive() {
        char chunk[4096];
        ssize_t n;
        do {
            n = recv(fd_, chunk, sizeof chunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
        std::vector<json> lines;
        // One read can bring several lines or a fragment. From {"a":1}, a newline and {"b" this
        // takes one object and leaves {"b" in buffer_ for the next read.
        for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
            // With exceptions turned off, bad JSON gives a discarded value, which the is_object()
            // test below rejects along with arrays and plain numbers.
            json j = json::parse(buffer_.substr(0, end), nullptr, false);
            buffer_.erase(0, end + 1);
            if (!j.is_object()) {
                broken_ = "kestreld sent a line that is not a JSON object";
                return std::nullopt;
            }
            lines.push_back(std::move(j));
        }
        // Whole lines are gone from buffer_ by now, so this bounds a single unfinished line and
        // the memory it can take.
        if (buffer_.size() > max_line) {
            broken_ = "kestreld sent a line of more than 64 KiB";
            return std::nullopt;
        }
        return lines;
    }

    // Until a line of this class (true) or an error object, the end, 5 s.
    std::optional<json> wait_for(const std::string& cls) {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end) {
            for (size_t i = 0; i < pending_.size(); ++i) {
                const std::string c = text_of(pending_[i], "class");
                if (c != cls && c != "error") continue;
                json found = std::move(pending_[i]);
                // Drops the answer and what came before it, and keeps what followed for
                // take_pending. With the answer at index 1 of 4, entries 0 and 1 go and 2 and 3
                // stay.
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(i) + 1);
                return found;
            }
            pending_.clear();
            timeval tv{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            auto lines = receive();
            if (!lines) return std::nullopt;
            pending_ = std::move(*lines);
        }
        return std::nullopt;
    }

    // What came after the answer wait_for took (the first events).
    std::vector<json> take_pending() { return std::move(pending_); }

    // Why receive() gave up on a connection that is still open, or "".
    const std::string& broken() const { return broken_; }
    int fd() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    // Setting fd_ to -1 is what open() tests, and it keeps a second call from closing a descriptor
    // number that has since been reused. broken_ survives until the next successful connect.
    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        pending_.clear();
    }

  private:
    int fd_ = -1;
    std::string buffer_, broken_;
    std::vector<json> pending_;
};

// The counterpart of text_of: an event without an integer "dropped" counts as 0 dropped.
long long number_of(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

class Subscriber {
  public:
    Subscriber(const char* op, std::string watch, const Context& ctx, const char* key, int at)
        : op_(op), watch_(std::move(watch)), ctx_(ctx), events_(ctx.json, key, at),
          socket_(kestreld_socket()) {
        // The device must begin with "kestreld:", as that many characters are cut off.
        // "kestreld:desk?x" gives the reader "desk"; without a '?' the whole rest is the name.
        const std::string rest = ctx.device.substr(std::strlen("kestreld:"));
        reader_ = rest.substr(0, rest.find('?'));
    }

    void run(Report& r);

  private:
    // The reader's subscription: "" when in force, else why not.
    std::string subscribe(int& err);
    // False: the watch ends.
    bool handle(const json& j, Report& r);
    bool lost_daemon(Report& r, int err);
    void fail(Report& r, const std::string& why, int err);

    const char* op_;
    std::string watch_;
    Context ctx_;
    WatchEvents events_;
    std::string socket_, reader_;
    Connection conn_;
};

void Subscriber::fail(Report& r, const std::string& why, int err) {
    errno = err;
    // call() takes the cause from errno, hence the assignment just before. The non-zero code makes
    // finish report a failure, and exit_status then decides the status.
    r.call(op_, 1);
    r.where = why;
    r.exit_status = no_port;
}

// err is set ahead of each check to the errno its failure stands for, and becomes 0 only at the
// very end. A failure can leave the connection open, so a caller that tries again has to close it.
std::string Subscriber::subscribe(int& err) {
    err = conn_.connect_to(socket_);
    if (err != 0) {
        const auto daemon = kestreld_failure(ctx_.device, ctx_.baud, err, false);
        return daemon ? *daemon : std::strerror(err);
    }
    err = EPROTO;
    const auto no_answer = "kestreld did not answer (socket " + text::escaped(socket_) + ")";
    if (!conn_.send_line({{"class", "readers"}})) return no_answer;
    const auto readers = conn_.wait_for("readers");
    if (!readers) return no_answer;
    // wait_for also hands back error objects, so the class must be looked at before the answer is
    // used.
    if (readers->value("class", "") == "error") return "kestreld: " + text_of(*readers, "message");
    // Points into the answer held in readers, which therefore has to outlive it.
    const json* mine = nullptr;
    if (const auto list = readers->find("readers"); list != readers->end() && list->is_array())
        for (const json& entry : *list)
            if (entry.is_object() && text_of(entry, "name") == reader_) mine = &entry;
    err = ENODEV;
    if (mine == nullptr) return "kestreld has no reader " + text::escaped(reader_);
    const std::string theirs = text_of(*mine, "watch");
    // Compared as whole strings: a reader watched for "em4469 5" does not serve a command that
    // needs "em4469 6".
    if (theirs != watch_)
        return "kestreld's reader " + text::escaped(reader_) + " is " +
               (theirs.empty() ? std::string("not watched") : "watched for " + theirs) +
               ", not for " + watch_ + " (its watch is set in kestreld's config)";
    err = EINVAL;
    // A baud missing from the entry reads as 0 and is refused like any other difference, for
    // instance against 9600.
    if (number_of(*mine, "baud") != static_cast<long long>(ctx_.baud))
        return *kestreld_failure(ctx_.device, ctx_.baud, EINVAL, false);
    err = EPROTO;
    if (!conn_.send_line({{"class", "watch"}, {"readers", {reader_}}})) return no_answer;
    const auto answer = conn_.wait_for("watch");
    if (!answer) return no_answer;
    if (answer->value("class", "") == "error") return "kestreld: " + text_of(*answer, "message");
    err = 0;
    return "";
}

bool Subscriber::lost_daemon(Report& r, int err) {
    const std::string broken = conn_.broken();
    conn_.close_fd();
    if (!ctx_.reconnect) {
        if (broken.empty()) {
            fail(r, "kestreld closed the connection (socket " + text::escaped(socket_) + ")", err);
        } else {
            // Here the daemon was still connected but sent something unusable, so EPROTO replaces
            // the caller's errno and the text from receive() becomes the reason.
            fail(r, "socket " + text::escaped(socket_), EPROTO);
            r.reason = broken;
        }
        return false;
    }
    // The watch goes on: the connection closed above is what sends run into its retry branch.
    events_.lost(socket_, op_, err);
    return true;
}

bool Subscriber::handle(const json& j, Report& r) {
    const std::string cls = text_of(j, "class");
    if (cls == "dropped") {
        // This line is not matched against the reader and gets our own clock; the events below
        // carry the daemon's time.
        events_.dropped(utc_timestamp(), number_of(j, "dropped"));
        return true;
    }
    if (cls == "error") {
        fail(r, "kestreld: " + text_of(j, "message"), EPROTO);
        return false;
    }
    // Other classes and other readers' events are passed over without ending the watch.
    if (cls != "event" || text_of(j, "reader") != reader_) return true;
    const std::string event = text_of(j, "event"), when = text_of(j, "time");
    const long long dropped = number_of(j, "dropped");
    if (event == "arrived" || event == "left") {
        events_.tag_at(when, event, text_of(j, "data"), dropped);
    } else if (event == "lost") {
        const std::string device = text_of(j, "device");
        // Only the reader is gone, not the daemon. With --reconnect the socket stays open and a
        // later "back" arrives on it.
        if (!ctx_.reconnect) {
            fail(r, "the reader on " + text::escaped(device) + " is lost",
                 errno_number(text_of(j, "errno")));
            // finish prefers this text to the meaning of errno.
            r.reason = text_of(j, "reason");
            return false;
        }
        events_.lost_at(when, device, text_of(j, "errno"), text_of(j, "reason"), dropped);
    } else if (event == "back") {
        events_.back_at(when, text_of(j, "device"), dropped);
    }
    return true;
}

void Subscriber::run(Report& r) {
    WatchWait wait;
    // Set before anything can fail, so that finish prints no JSON object of its own after the
    // lines written here.
    r.streamed = true;
    int err = 0;
    // The first subscription must succeed even with --reconnect; retries are only for a watch that
    // was once in force.
    if (const std::string why = subscribe(err); !why.empty()) {
        const std::string first = "cannot open COM" + std::to_string(ctx_.com) + " (" +
                                  text::escaped(ctx_.device) + ") at " + std::to_string(ctx_.baud) +
                                  " baud: " + why;
        if (ctx_.json) {
            Json j;
            j.put("command", ctx_.command);
            j.put("port", ctx_.com);
            j.put("operation", "PortOpen");
            j.put("result", -1);
            j.put("device", ctx_.device);
            j.put("baud", ctx_.baud);
            j.put("errno", errno_name(err));
            j.put("message", first);
            std::printf("%s\n", j.str().c_str());
        }
        complain(ctx_.command, first);
        // r.code stays 0, so finish does not complain a second time about the same failure and
        // passes this status on.
        r.exit_status = no_port;
        return;
    }
    // These events were already read from the socket together with the answer, so waiting on the
    // descriptor would not announce them.
    std::vector<json> first = conn_.take_pending();
    for (const json& j : first)
        if (!handle(j, r)) return;
    auto next_try = Clock::now();
    for (;;) {
        if (!events_.written()) {
            // EPIPE means that whoever read stdout has gone, which ends the watch without a local
            // error; other write errors are recorded.
            if (events_.error() != EPIPE)
                r.local_error =
                    std::string("cannot write stdout: ") + std::strerror(events_.error());
            break;
        }
        if (!conn_.open()) {
            // Reconnecting: once a second until the daemon takes the subscription again.
            if (Clock::now() >= next_try) {
                // Set before the attempt, so the second is counted from its start and a slow
                // failure does not add to the pause.
                next_try = Clock::now() + std::chrono::seconds(1);
                if (subscribe(err).empty()) {
                    events_.back(socket_);
                    for (const json& j : conn_.take_pending())
                        if (!handle(j, r)) return;
                    continue;
                }
                // subscribe can fail with the socket connected, say when the reader is not listed.
                // Left open, it would look like a working subscription and the retries would stop.
                conn_.close_fd();
            }
            if (wait.until(next_try) != Wake::interval) break;
            continue;
        }
        const Wake woke = wait.until(Clock::now() + std::chrono::hours(1), conn_.fd());
        // The hour is only an upper limit for one wait; when it runs out, the loop simply waits
        // again.
        if (woke == Wake::interval) continue;
        if (woke != Wake::input) break;
        auto lines = conn_.receive();
        if (!lines) {
            // False means that the failure is already in the report; returning keeps the success
            // below from overwriting it.
            if (!lost_daemon(r, ECONNRESET)) return;
            next_try = Clock::now() + std::chrono::seconds(1);
            continue;
        }
        for (const json& j : *lines)
            if (!handle(j, r)) return;
    }
    // Reached only by the breaks above, so a watch that was stopped counts as a successful call,
    // and a stdout error still shows through local_error.
    r.call(op_, 0);
}

} // namespace

LocalJob kestreld_watch_job(const char* op, std::string watch, const Context& ctx, const char* key,
                            int at) {
    // The capture copies watch and ctx, so the job can run after the caller's Context is gone. op
    // and key are copied as bare pointers, and their text must outlive the job.
    return [=](Report& r) { Subscriber(op, watch, ctx, key, at).run(r); };
}

} // namespace kestrelctl
