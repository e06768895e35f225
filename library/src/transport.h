// The port layer's interface. A caller looks its handle up once (port_line)
// and hands the Line to the byte movers; transport.cpp is the one place that
// tells the kinds of line apart (PortOpen, PortClose and the movers), and each
// kind's transport keeps to its own file (transport_serial.h, per platform;
// transport_net.h). On failure errno names the cause (EBADF, ETIMEDOUT, EIO,
// ENXIO, ENODEV or the system's own).
#ifndef KESTREL_TRANSPORT_H
#define KESTREL_TRANSPORT_H

#include "port_kind.h"

#include <stdint.h>

namespace kestrel {

// Waits of a transfer, in milliseconds.
inline constexpr int read_wait_ms = 1000;      // a read gives up after this
inline constexpr int read_interval_ms = 100;   // longest gap between received bytes
inline constexpr int write_total_ms = 1000;    // constant part of a write's limit
inline constexpr int write_per_byte_ms = 1000; // per byte of a write

// An open port as its handle's entry held it when it was looked up. Calls on
// one port never overlap, so it stays right for the whole transaction.
struct Line {
    intptr_t os = -1; // the system descriptor: fd, HANDLE or socket
    PortKind kind = PortKind::serial;
    uint8_t com = 0;                // 1..8
    uint8_t out_of_step = 0;        // the handle's mark (see transaction.cpp)
    unsigned char* state = nullptr; // the transport's own bytes in the handle table
};

// 0 and *line filled when port is open; 1 with errno EBADF otherwise, and no
// system call.
uint8_t port_line(int32_t port, Line* line);

// 0 success, 1 failure. Sends all count bytes or fails.
uint8_t line_write(const Line& line, const uint8_t* bytes, uint32_t count);

// 0 the read ended (count bytes, or a gap after at least one byte), 1..5
// failure kinds as mapped beside the code; *got bytes arrived either way.
// Reads at most count bytes.
uint8_t line_read(const Line& line, uint8_t* buffer, uint32_t count, uint32_t* got);

// line_read with a wait of wait_ms instead of read_wait_ms. With whole set
// the read also ends as soon as the buffer begins with a whole frame (its
// length field says so), however few bytes that is; bytes past the frame that
// came in the same piece stay in the buffer (*got counts them).
uint8_t line_read_within(const Line& line, uint8_t* buffer, uint32_t count, int wait_ms, bool whole,
                         uint32_t* got);

// Takes and drops what already waits in the input, without waiting. 0 and
// *counted the bytes that were not line filler (see below); 1 failure (errno).
uint8_t line_take_waiting(const Line& line, uint32_t* counted);

// Drops whatever waits in the line's input. 0 success, 1 failure.
uint8_t line_discard(const Line& line);

// Reads and drops input until the line has been quiet for quiet_ms, for at
// most limit_ms in all; *dropped tells how many of the bytes that went were
// not line filler (see below). 0 the line went quiet; 1 failure (errno),
// ENOMSG when it never went quiet within the limit.
uint8_t line_drain(const Line& line, int quiet_ms, int limit_ms, uint32_t* dropped);

// Opens device (a path or URL, as a KESTREL_COMk names one) at rate as the
// handle of COM number com: the handle, or KESTREL_NO_PORT with errno. PortOpen
// is this for KESTREL_COMk; kestreld opens its readers by device with it.
int32_t port_open_device(const char* device, uint32_t rate, uint8_t com);

// A call of several exchanges, begun and ended around them: on a shared
// kestreld line no other client's frame comes between them; other lines are
// their caller's alone anyway. Nest. 0, or 1 with errno.
uint8_t port_call_begin(int32_t port);
uint8_t port_call_end(int32_t port);

// The same by handle, the look-up and one mover in one call (for a one-off
// transfer: tests, the virtual reader's own). An unknown handle fails as
// port_line does, with port_read's and port_read_counted's result 2.
uint8_t port_write(int32_t port, const uint8_t* bytes, uint32_t count);
uint8_t port_read_counted(int32_t port, uint8_t* buffer, uint32_t count, uint32_t* got);
uint8_t port_read(int32_t port, uint8_t* buffer, uint32_t count);
uint8_t port_discard(int32_t port);

// What some readers and lines add after a reply (a line feed after the CR, an
// idle NUL): never part of a reply, so never a sign of one behind.
inline uint32_t not_filler(const uint8_t* bytes, uint32_t n) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i)
        count += bytes[i] != '\r' && bytes[i] != '\n' && bytes[i] != 0;
    return count;
}

} // namespace kestrel

#endif
