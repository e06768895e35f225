/*
 * Speaks a protocol of JSON lines with one client. serve_json polls the socket and, once the
 * client watches, its subscriber's wake_fd; bytes received go to JsonFace::feed, which cuts them
 * into lines, greets with the version before the first answer, limits the rate and has answer
 * choose the handler. Replies collect in one string that serve_json sends, and a false from feed
 * closes the exchange after that. Events go out from the same loop, so lines from the two sources
 * never mix.
 */
#include "json_service.h"

#include "log.h"

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kestreld {
namespace {

using nlohmann::json;

bool send_line(int fd, const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        // send may take only part of the line, so the loop goes on from done. MSG_NOSIGNAL makes a
        // client that has gone an error here instead of a SIGPIPE, which would end the daemon by
        // default.
        const ssize_t k = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

std::string line_of(const json& j) {
    // No indentation keeps the record on one line, which the protocol needs. Bytes that are not
    // valid UTF-8 are replaced, where the default handler would throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string error_line(const std::string& message) {
    return line_of({{"class", "error"}, {"message", message}});
}

std::string version_line() {
    return line_of(
        {{"class", "version"}, {"release", KESTREL_VERSION}, {"protocol", protocol_version}});
}

json watch_of(const WatchConfig& w) {
    switch (w.kind) {
    case WatchConfig::Kind::h4100:
        return "h4100";
    case WatchConfig::Kind::em4469:
        return "em4469 " + std::to_string(w.block);
    case WatchConfig::Kind::none:
        break;
    }
    // Becomes JSON null: the reader has no watch.
    return nullptr;
}

std::string readers_line(const Readers& readers) {
    json list = json::array();
    for (const auto& r : readers) {
        const ReaderConfig& c = r->config();
        list.push_back({{"name", c.name},
                        {"device", c.device},
                        {"baud", c.rate},
                        {"held", r->held()},
                        {"watch", watch_of(c.watch)},
                        {"interval_ms", c.watch.interval_ms}});
    }
    return line_of({{"class", "readers"}, {"readers", list}});
}

} // namespace

JsonFace::JsonFace(const Peer& peer, const ReaderSet& readers, Events& events)
    : peer_(peer), readers_(readers), events_(events), window_(std::chrono::steady_clock::now()) {}

JsonFace::~JsonFace() {
    // Events shares ownership of the subscriber, so without this it would go on queueing for a
    // client that has left.
    if (subscriber_) events_.unsubscribe(subscriber_);
}

// A watch request: {"class":"watch","enable":true,"readers":["door"]}.
std::string JsonFace::watch(const json& request) {
    // A missing enable means true. Another value than true, even the string "true", turns the
    // watch off.
    const bool enable = !request.contains("enable") || request["enable"] == true;
    std::vector<std::string> names;
    if (request.contains("readers")) {
        const json& list = request["readers"];
        if (!list.is_array()) return error_line("readers must be a list of names");
        for (const json& name : list) {
            if (!name.is_string()) return error_line("readers must be a list of names");
            bool known = false;
            for (const auto& r : readers_.snapshot())
                known = known || r->config().name == name.get<std::string>();
            // One unknown name refuses the whole request. Nothing has been changed yet, so an
            // earlier watch goes on.
            if (!known) return error_line("no reader " + name.get<std::string>());
            names.push_back(name.get<std::string>());
        }
    }
    if (subscriber_) events_.unsubscribe(subscriber_);
    subscriber_.reset();
    if (enable) {
        // A new request replaces the old watch and does not add to it; lines still queued for the
        // old subscriber go with it. With no names, the new one gets events of all readers. The
        // arrivals that subscribe replays only wait in its queue, so the client sees the answer to
        // its request first.
        subscriber_ = std::make_shared<Subscriber>(names);
        events_.subscribe(subscriber_);
    }
    return line_of({{"class", "watch"}, {"enable", enable}, {"readers", names}});
}

// {"class":"release","reader":"door"}: hangs up on the reader's holder.
// Only root and the daemon's own user may.
std::string JsonFace::release(const json& request) {
    if (!request.contains("reader") || !request["reader"].is_string())
        return error_line("release needs a reader");
    const std::string name = request["reader"].get<std::string>();
    // Stricter than allowed: membership in the socket's group is enough to connect, but not to
    // hang up on someone else.
    if (!peer_.known || (peer_.uid != 0 && peer_.uid != geteuid()))
        return error_line("release is for root and the daemon's own user");
    for (const auto& r : readers_.snapshot())
        if (r->config().name == name)
            return line_of(
                {{"class", "release"}, {"reader", name}, {"released", r->release_holder()}});
    return error_line("no reader " + name);
}

// The answer to one line; false: drop the client (after the answer).
bool JsonFace::answer(const std::string& text, std::string* reply) {
    // With exceptions off, bad text gives a discarded value, which the next test turns into an
    // error line.
    const json request = json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("class") ||
        !request["class"].is_string()) {
        *reply = error_line("not a JSON object with a class");
        return false;
    }
    const std::string cls = request["class"].get<std::string>();
    const bool known = cls == "version" || cls == "readers" || cls == "watch" || cls == "release";
    debug("uid %u pid %d: json %s%s%s", peer_.uid, peer_.pid,
          known ? cls.c_str() : "(unknown class)",
          request.contains("reader") && request["reader"].is_string() ? " " : "",
          request.contains("reader") && request["reader"].is_string()
              ? request["reader"].get_ref<const std::string&>().c_str()
              : "");
    if (cls == "version")
        *reply = greeted_ ? version_line() : "";
    else if (cls == "readers")
        *reply = readers_line(readers_.snapshot());
    else if (cls == "watch")
        *reply = watch(request);
    else if (cls == "release")
        *reply = release(request);
    else
        *reply = error_line("unknown class " + cls);
    // Set only after the handlers have run, since the version request above must still see whether
    // it was the first.
    greeted_ = true;
    return true;
}

bool JsonFace::feed(const char* data, size_t size, std::string* out) {
    pending_.append(data, size);
    size_t newline = 0;
    while ((newline = pending_.find('\n')) != std::string::npos) {
        // The limit includes the newline: a line of exactly max_line bytes with it passes.
        // Breaking leaves newline set, which the test after the loop relies on.
        if (newline + 1 > max_line) break;
        const std::string text = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        if (!greeted_) *out += version_line();
        const auto now = std::chrono::steady_clock::now();
        // The window is fixed, not sliding: if it began at 10.0 s, a request at 10.9 s still
        // counts in it, and one at 11.0 s starts a new window with a count of 1.
        if (now - window_ >= std::chrono::seconds(1)) {
            window_ = now;
            requests_ = 0;
        }
        if (++requests_ > max_requests_per_second) {
            // Appended, not "text" + string: GCC 12 misreads that as an
            // overlapping copy (-Wrestrict) on armhf.
            std::string why = "more than ";
            why += std::to_string(max_requests_per_second);
            why += " requests in a second";
            *out += error_line(why);
            // out already holds the reason, and serve_json sends it before it hangs up. Lines
            // still pending are not answered.
            return false;
        }
        std::string reply;
        const bool keep = answer(text, &reply);
        *out += reply;
        if (!keep) return false;
    }
    // Reached with no newline pending or with one that came too late. max_line bytes without a
    // newline are already too many, as the newline would be one more; this also bounds what a
    // client can make pending_ hold.
    if (pending_.size() >= max_line || newline != std::string::npos) {
        if (!greeted_) *out += version_line();
        *out += error_line("a line longer than " + std::to_string(max_line) + " bytes");
        return false;
    }
    return true;
}

void refuse_json(int fd) {
    // The version goes first, as in feed, so a refused client reads the same greeting as others.
    send_line(fd, version_line() + error_line("not allowed: neither root, the daemon's user nor "
                                              "a member of the socket's group"));
}

void serve_json(int fd, const ReaderSet& readers, Events& events, const Peer& peer) {
    JsonFace face(peer, readers, events);
    for (;;) {
        // poll skips a negative descriptor, so the second entry rests until there is a watch. It
        // is set anew each round because a request may have replaced or dropped the subscriber.
        pollfd fds[2] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}};
        if (face.subscriber()) fds[1].fd = face.subscriber()->wake_fd();
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Done before the client's bytes are fed: the subscriber is still the one that was polled,
        // and its lines go out before a new watch request could discard them.
        if ((fds[1].revents & POLLIN) != 0) {
            for (const Subscriber::Line& line : face.subscriber()->take())
                if (!send_line(fd, line.text)) return;
        }
        // A hang-up or an error also goes on to recv, which reports it and ends the loop; skipping
        // them would make poll return at once, over and over.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[1024];
        // Does not wait even if the socket has nothing after all: EAGAIN goes back to poll, so
        // events are not held up.
        const ssize_t k = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (k == 0) return;
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        std::string out;
        // A chunk may end within a line or hold several: face keeps the unfinished rest for the
        // next round.
        const bool keep = face.feed(buffer, static_cast<size_t>(k), &out);
        if (!out.empty() && !send_line(fd, out)) return;
        if (!keep) return;
    }
}

} // namespace kestreld
