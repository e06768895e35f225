// The daemon's side of the library's records (kestreld_message.h): one
// client's open, then its calls, each run whole on the reader with the
// library's own transaction.
#pragma once

#include "access.h"
#include "reader.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestreld {

using Readers = std::vector<std::shared_ptr<Reader>>;

// The readers in force. A reload replaces them while clients run, so each
// user takes a snapshot; a reader lives while anyone still has it.
class ReaderSet {
  public:
    Readers snapshot() const {
        std::lock_guard lock(mutex_);
        return readers_;
    }
    void replace(Readers readers) {
        std::lock_guard lock(mutex_);
        readers_ = std::move(readers);
    }
    std::shared_ptr<Reader> find(const std::string& name) const;

  private:
    mutable std::mutex mutex_;
    Readers readers_;
};

// A holder that sends nothing for this long is hung up on (a stopped
// program must not keep a reader from everyone).
inline constexpr int default_hold_lease_ms = 30000;

// Serves the client on fd until it closes (or the daemon shuts the socket),
// then lets go of what it had. fd stays open.
void serve_calls(int fd, const ReaderSet& readers, uint64_t client, int hold_lease_ms,
                 const Peer& peer);
// Answers the open of a client that may not connect with EACCES.
void refuse_calls(int fd);

} // namespace kestreld
