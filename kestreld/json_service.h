// The daemon's other face: JSON lines over the same socket, for subscribers,
// administration and any language (docs/kestreld-protocol.md).
#pragma once

#include "call_service.h"
#include "events.h"

namespace kestreld {

inline constexpr int protocol_version = 1;
inline constexpr size_t max_line = 4096; // bytes of one request line, its newline included
inline constexpr int max_requests_per_second = 100; // more is a flood

// Serves a JSON client on fd until it closes or misbehaves. fd stays open.
void serve_json(int fd, const Readers& readers, Events& events);

} // namespace kestreld
