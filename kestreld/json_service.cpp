#include "json_service.h"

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

struct Session {
    int fd;
    const Readers& readers;
    Events& events;
    std::shared_ptr<Subscriber> subscriber;
    bool greeted = false;

    ~Session() {
        if (subscriber) events.unsubscribe(subscriber);
    }

    // A watch request: {"class":"watch","enable":true,"readers":["door"]}.
    std::string watch(const json& request) {
        const bool enable = !request.contains("enable") || request["enable"] == true;
        std::vector<std::string> names;
        if (request.contains("readers")) {
            const json& list = request["readers"];
            if (!list.is_array()) return error_line("readers must be a list of names");
            for (const json& name : list) {
                if (!name.is_string()) return error_line("readers must be a list of names");
                bool known = false;
                for (const auto& r : readers)
                    known = known || r->config().name == name.get<std::string>();
                if (!known) return error_line("no reader " + name.get<std::string>());
                names.push_back(name.get<std::string>());
            }
        }
        if (subscriber) events.unsubscribe(subscriber);
        subscriber.reset();
        if (enable) {
            subscriber = std::make_shared<Subscriber>(names);
            events.subscribe(subscriber);
        }
        return line_of({{"class", "watch"}, {"enable", enable}, {"readers", names}});
    }

    // {"class":"release","reader":"door"}: hangs up on the reader's holder.
    // Only root and the daemon's own user may.
    std::string release(const json& request) {
        if (!request.contains("reader") || !request["reader"].is_string())
            return error_line("release needs a reader");
        const std::string name = request["reader"].get<std::string>();
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            (peer.uid != 0 && peer.uid != geteuid()))
            return error_line("release is for root and the daemon's own user");
        for (const auto& r : readers)
            if (r->config().name == name)
                return line_of(
                    {{"class", "release"}, {"reader", name}, {"released", r->release_holder()}});
        return error_line("no reader " + name);
    }

    // The answer to one line; false: drop the client (after the answer).
    bool answer(const std::string& text, std::string* reply) {
        const json request = json::parse(text, nullptr, false);
        if (request.is_discarded() || !request.is_object() || !request.contains("class") ||
            !request["class"].is_string()) {
            *reply = error_line("not a JSON object with a class");
            return false;
        }
        const std::string cls = request["class"].get<std::string>();
        if (cls == "version")
            *reply = greeted ? version_line() : "";
        else if (cls == "readers")
            *reply = readers_line(readers);
        else if (cls == "watch")
            *reply = watch(request);
        else if (cls == "release")
            *reply = release(request);
        else
            *reply = error_line("unknown class " + cls);
        greeted = true;
        return true;
    }
};

} // namespace

void serve_json(int fd, const Readers& readers, Events& events) {
    Session session{fd, readers, events, nullptr};
    std::string pending;
    auto window = std::chrono::steady_clock::now();
    int requests = 0; // in the second since window
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}};
        if (session.subscriber) fds[1].fd = session.subscriber->wake_fd();
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            for (const Subscriber::Line& line : session.subscriber->take())
                if (!send_line(fd, line.text)) return;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[1024];
        const ssize_t k = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (k == 0) return;
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        pending.append(buffer, static_cast<size_t>(k));
        size_t newline = 0;
        while ((newline = pending.find('\n')) != std::string::npos) {
            if (newline + 1 > max_line) break;
            const std::string text = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!session.greeted && !send_line(fd, version_line())) return;
            const auto now = std::chrono::steady_clock::now();
            if (now - window >= std::chrono::seconds(1)) {
                window = now;
                requests = 0;
            }
            if (++requests > max_requests_per_second) {
                send_line(fd, error_line("more than " + std::to_string(max_requests_per_second) +
                                         " requests in a second"));
                return;
            }
            std::string reply;
            const bool keep = session.answer(text, &reply);
            if (!reply.empty() && !send_line(fd, reply)) return;
            if (!keep) return;
        }
        if (pending.size() >= max_line || newline != std::string::npos) {
            if (!session.greeted) send_line(fd, version_line());
            send_line(fd, error_line("a line longer than " + std::to_string(max_line) + " bytes"));
            return;
        }
    }
}

} // namespace kestreld
