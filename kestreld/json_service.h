// The daemon's other face: JSON lines over the same socket, for subscribers,
// administration and any language (docs/kestreld-protocol.md).
#pragma once

#include "access.h"
#include "call_service.h"
#include "events.h"

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kestreld {

inline constexpr int protocol_version = 1;
inline constexpr size_t max_line = 4096; // bytes of one request line, its newline included
inline constexpr int max_requests_per_second = 100; // more is a flood

// One JSON client, apart from its socket: the bytes it sent in, the lines
// to send back out.
class JsonFace {
  public:
    // peer: who is on the other end (only root and the daemon's own user may
    // release a reader).
    JsonFace(const Peer& peer, const ReaderSet& readers, Events& events);
    ~JsonFace();
    JsonFace(const JsonFace&) = delete;
    JsonFace& operator=(const JsonFace&) = delete;

    // Appends the answers to every whole line in data to *out; false: the
    // client misbehaved and is dropped after *out is sent.
    bool feed(const char* data, size_t size, std::string* out);
    // The subscription in force, or null.
    Subscriber* subscriber() const { return subscriber_.get(); }

  private:
    bool answer(const std::string& text, std::string* reply);
    std::string watch(const nlohmann::json& request);
    std::string release(const nlohmann::json& request);

    Peer peer_;
    const ReaderSet& readers_;
    Events& events_;
    std::shared_ptr<Subscriber> subscriber_;
    bool greeted_ = false;
    std::string pending_;
    std::chrono::steady_clock::time_point window_;
    int requests_ = 0; // in the second since window_
};

// Serves a JSON client on fd until it closes or misbehaves. fd stays open.
void serve_json(int fd, const ReaderSet& readers, Events& events, const Peer& peer);
// Tells a client that may not connect so (one error line).
void refuse_json(int fd);

} // namespace kestreld
