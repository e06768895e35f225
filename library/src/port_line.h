// The open line behind a Port handle, for both platforms' byte movers: the one
// place that tells the kinds of line apart. A network line goes to
// transport_net.cpp, a serial one stays with the platform's own file.
#ifndef KESTREL_PORT_LINE_H
#define KESTREL_PORT_LINE_H

#include "port_handles.h"
#include "port_url.h"

#include <errno.h>
#include <stdint.h>

namespace kestrel {

struct Line {
    intptr_t os; // the system descriptor: fd, HANDLE or socket
    uint8_t kind;
    bool network() const { return kind != KESTREL_PORT_SERIAL; }
    PortKind net_kind() const { return static_cast<PortKind>(kind); }
};

// False with errno EBADF when port is not open (or holds a kind we do not know).
inline bool line_of(int32_t port, Line* line) {
    port_entry e{};
    if (port_handle_get(port, &e) != 0) {
        errno = EBADF;
        return false;
    }
    switch (e.kind) {
    case KESTREL_PORT_SERIAL:
    case KESTREL_PORT_TCP:
    case KESTREL_PORT_RFC2217:
        *line = {e.os, e.kind};
        return true;
    default:
        errno = EBADF;
        return false;
    }
}

} // namespace kestrel

#endif
