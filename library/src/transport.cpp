// The port layer's front door: PortOpen and PortClose, and the byte movers'
// dispatch. The one place that tells the kinds of line apart; each kind's
// own work is in its transport (transport_net.cpp, the platform's serial
// file behind transport_serial.h).
#include "transport.h"

#include "kestrel.h"
#include "port_handles.h"
#include "port_map.h"
#include "port_url.h"
#include "transport_kestreld.h"
#include "transport_net.h"
#include "transport_serial.h"

#include <errno.h>

namespace kestrel {
namespace {

// Opens what device names, a network URL or a device path: 0 with *os, *kind
// and the transport's first state, or -1 with errno.
int open_line(const char* device, uint32_t rate, intptr_t* os, PortKind* kind,
              unsigned char state[KESTREL_PORT_STATE_SIZE]) {
    PortUrl url;
    switch (parse_port_url(device, &url)) {
    case UrlParse::device:
        *kind = PortKind::serial;
        return serial_open(device, rate, os);
    case UrlParse::url:
        *kind = url.kind;
        if (url.kind == PortKind::kestreld) return kestreld_open(url, rate, os, state);
        return net_open(url, rate, os, state);
    case UrlParse::malformed:
        break;
    }
    fail_with(EINVAL);
    return -1;
}

int close_line(const Line& line) {
    switch (line.kind) {
    case PortKind::serial:
        return serial_close(line.os);
    case PortKind::tcp:
    case PortKind::rfc2217:
        return net_close(line);
    case PortKind::kestreld:
        return kestreld_close(line);
    }
    return 0;
}

// A kestreld line carries whole exchanges (kestreld_transact), not bytes; the
// daemon keeps its real line in step, so there is nothing to discard or drain.
uint8_t not_bytes() {
    errno = ENOTSUP;
    return 1;
}

Line line_of(const port_entry& e) {
    return {e.os, static_cast<PortKind>(e.kind), e.com, e.out_of_step, e.state};
}

} // namespace

uint8_t port_line(int32_t port, Line* line) {
    port_entry e{};
    if (port_handle_get(port, &e) != 0) {
        errno = EBADF;
        return 1;
    }
    *line = line_of(e);
    return 0;
}

uint8_t line_write(const Line& line, const uint8_t* bytes, uint32_t count) {
    if (line.kind == PortKind::kestreld) return not_bytes();
    if (line.kind == PortKind::serial) return serial_write(line, bytes, count);
    return net_write(line, bytes, count);
}

uint8_t line_read(const Line& line, uint8_t* buffer, uint32_t count, uint32_t* got) {
    return line_read_within(line, buffer, count, read_wait_ms, false, got);
}

uint8_t line_read_within(const Line& line, uint8_t* buffer, uint32_t count, int wait_ms, bool whole,
                         uint32_t* got) {
    *got = 0;
    if (line.kind == PortKind::kestreld) return not_bytes() + 1;
    if (line.kind == PortKind::serial) return serial_read(line, buffer, count, wait_ms, whole, got);
    return net_read(line, buffer, count, wait_ms, whole, got);
}

uint8_t line_take_waiting(const Line& line, uint32_t* counted) {
    *counted = 0;
    if (line.kind == PortKind::kestreld) return not_bytes();
    if (line.kind == PortKind::serial) return serial_take_waiting(line, counted);
    return net_take_waiting(line, counted);
}

uint8_t line_discard(const Line& line) {
    if (line.kind == PortKind::kestreld) return 0;
    if (line.kind == PortKind::serial) return serial_discard(line);
    return net_discard(line);
}

uint8_t line_drain(const Line& line, int quiet_ms, int limit_ms, uint32_t* dropped) {
    *dropped = 0;
    if (line.kind == PortKind::kestreld) return 0;
    if (line.kind == PortKind::serial) return serial_drain(line, quiet_ms, limit_ms, dropped);
    return net_drain(line, quiet_ms, limit_ms, dropped);
}

uint8_t port_call_begin(int32_t port) {
    Line line;
    if (port_line(port, &line) != 0) return 1;
    return line.kind == PortKind::kestreld ? static_cast<uint8_t>(kestreld_begin(line)) : 0;
}

uint8_t port_call_end(int32_t port) {
    Line line;
    if (port_line(port, &line) != 0) return 1;
    return line.kind == PortKind::kestreld ? static_cast<uint8_t>(kestreld_end(line)) : 0;
}

int32_t port_open_device(const char* device, uint32_t rate, uint8_t com) {
    intptr_t os = -1;
    PortKind kind{};
    unsigned char state[KESTREL_PORT_STATE_SIZE] = {};
    if (open_line(device, rate, &os, &kind, state) != 0) return KESTREL_NO_PORT;
    const int32_t port = port_handle_add(os, static_cast<unsigned>(kind), com, state);
    // Cannot be full while each COM number is open at most once; kept safe anyway.
    if (port < 0) {
        close_line({os, kind, com, true, state});
        fail_with(EMFILE);
        return KESTREL_NO_PORT;
    }
    return port;
}

uint8_t port_write(int32_t port, const uint8_t* bytes, uint32_t count) {
    Line line;
    return port_line(port, &line) == 0 ? line_write(line, bytes, count) : 1;
}

uint8_t port_read_counted(int32_t port, uint8_t* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    Line line;
    return port_line(port, &line) == 0 ? line_read(line, buffer, count, got) : 2;
}

uint8_t port_read(int32_t port, uint8_t* buffer, uint32_t count) {
    uint32_t got = 0;
    return port_read_counted(port, buffer, count, &got);
}

uint8_t port_discard(int32_t port) {
    Line line;
    return port_line(port, &line) == 0 ? line_discard(line) : 1;
}

} // namespace kestrel

extern "C" int32_t KESTREL_CALL PortOpen(uint32_t port_number, uint32_t baud_rate) {
    const kestrel::SavedErrors saved = kestrel::save_errors();
    const uint32_t number = port_number & 0xFFFFu;
    if (number >= KESTREL_PORT_COUNT) {
        kestrel::fail_with(ERANGE);
        return KESTREL_NO_PORT;
    }
    char device[KESTREL_DEVICE_PATH_MAX];
    if (kestrel_port_device(number + 1, device, sizeof device) != 0) {
        kestrel::fail_with(ENAMETOOLONG);
        return KESTREL_NO_PORT;
    }

    const int32_t port =
        kestrel::port_open_device(device, baud_rate, static_cast<uint8_t>(number + 1));
    if (port == KESTREL_NO_PORT) return KESTREL_NO_PORT;
    kestrel::restore_errors(saved);
    return port;
}

extern "C" int32_t KESTREL_CALL PortClose(int32_t port) {
    const kestrel::SavedErrors saved = kestrel::save_errors();
    // A value we did not open, or closed already, is refused.
    port_entry e{};
    if (port_handle_remove(port, &e) != 0) {
        kestrel::fail_with(EBADF);
        return 1;
    }
    if (kestrel::close_line(kestrel::line_of(e)) != 0) return 1;
    kestrel::restore_errors(saved);
    return 0;
}
