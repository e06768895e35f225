// The daemon's side of the library's records (kestreld_message.h): one
// client's open, then its calls, each run whole on the reader with the
// library's own transaction.
#pragma once

#include "access.h"
#include "reader.h"

#include <memory>
#include <vector>

namespace kestreld {

using Readers = std::vector<std::unique_ptr<Reader>>;

// A holder that sends nothing for this long is hung up on (a stopped
// program must not keep a reader from everyone).
inline constexpr int default_hold_lease_ms = 30000;

// Serves the client on fd until it closes (or the daemon shuts the socket),
// then lets go of what it had. fd stays open.
void serve_calls(int fd, const Readers& readers, uint64_t client, int hold_lease_ms,
                 const Peer& peer);
// Answers the open of a client that may not connect with EACCES.
void refuse_calls(int fd);

} // namespace kestreld
