// The virtual reader's write of a whole buffer to a pty or tty.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace sim {

// write() until all n bytes are out. When the line takes nothing,
// wait_for_room() waits and says whether to go on. False when a write failed
// or the wait gave up.
template <class WaitForRoom>
bool write_whole(int fd, const void* bytes, size_t n, WaitForRoom wait_for_room) {
    const char* p = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < n) {
        const ssize_t k = write(fd, p + done, n - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno != EINTR && errno != EAGAIN) return false;
        if (!wait_for_room()) return false;
    }
    return true;
}

} // namespace sim
