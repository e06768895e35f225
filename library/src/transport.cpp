// The port_* byte movers: the one place that tells the kinds of line apart.
// A network line goes to transport_net.cpp, a serial one to the platform's
// transport_serial.h.
#include "transport.h"

#include "port_handles.h"
#include "transport_net.h"
#include "transport_serial.h"

#include <errno.h>

namespace kestrel {
namespace {

struct Line {
    intptr_t os; // the system descriptor: fd, HANDLE or socket
    uint8_t kind;
    bool network() const { return kind != KESTREL_PORT_SERIAL; }
    PortKind net_kind() const { return static_cast<PortKind>(kind); }
};

// False with errno EBADF when port is not open (or holds a kind we do not know).
bool line_of(int32_t port, Line* line) {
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

} // namespace

uint8_t port_write(int32_t port, const uint8_t* bytes, uint32_t count) {
    Line line{};
    if (!line_of(port, &line)) return 1;
    if (line.network()) return net_write(line.os, line.net_kind(), bytes, count);
    return serial_write(line.os, bytes, count);
}

uint8_t port_read_within(int32_t port, uint8_t* buffer, uint32_t count, int wait_ms, bool whole,
                         uint32_t* got) {
    *got = 0;
    Line line{};
    if (!line_of(port, &line)) return 2;
    if (line.network())
        return net_read_within(line.os, line.net_kind(), buffer, count, wait_ms, whole, got);
    return serial_read_within(line.os, buffer, count, wait_ms, whole, got);
}

uint8_t port_read_counted(int32_t port, uint8_t* buffer, uint32_t count, uint32_t* got) {
    return port_read_within(port, buffer, count, read_wait_ms, false, got);
}

uint8_t port_take_waiting(int32_t port, uint32_t* counted) {
    *counted = 0;
    Line line{};
    if (!line_of(port, &line)) return 1;
    if (line.network()) return net_take_waiting(line.os, line.net_kind(), counted);
    return serial_take_waiting(line.os, counted);
}

uint8_t port_read(int32_t port, uint8_t* buffer, uint32_t count) {
    uint32_t got = 0;
    return port_read_counted(port, buffer, count, &got);
}

uint8_t port_discard(int32_t port) {
    Line line{};
    if (!line_of(port, &line)) return 1;
    if (line.network()) return net_discard(line.os, line.net_kind());
    return serial_discard(line.os);
}

uint8_t port_drain(int32_t port, int quiet_ms, int limit_ms, uint32_t* dropped) {
    *dropped = 0;
    Line line{};
    if (!line_of(port, &line)) return 1;
    if (line.network()) return net_drain(line.os, line.net_kind(), quiet_ms, limit_ms, dropped);
    return serial_drain(line.os, quiet_ms, limit_ms, dropped);
}

} // namespace kestrel
