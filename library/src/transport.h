// The library's byte movers over an open port (transport.cpp). Each takes the
// Port handle, looks it up in the handle table (an unknown handle fails with
// EBADF and no system call) and switches on the entry's kind in one place: a
// network line goes to transport_net.cpp, a serial one to the platform's file
// (transport_posix.cpp, transport_win32.cpp). On failure errno names
// the cause (ETIMEDOUT, EIO, ENXIO, ENODEV or the system's own).
#ifndef KESTREL_TRANSPORT_H
#define KESTREL_TRANSPORT_H

#include <stdint.h>

namespace kestrel {

// Waits of a transfer, in milliseconds.
inline constexpr int read_wait_ms = 1000;      // port_read gives up after this
inline constexpr int read_interval_ms = 100;   // longest gap between received bytes
inline constexpr int write_total_ms = 1000;    // constant part of a write's limit
inline constexpr int write_per_byte_ms = 1000; // per byte of a write

// 0 success, 1 failure. Sends all count bytes or fails.
uint8_t port_write(int32_t port, const uint8_t* bytes, uint32_t count);

// 0 the read ended (count bytes, or a gap after at least one byte),
// 1..5 failure kinds as mapped beside the code. Reads at most count bytes.
uint8_t port_read(int32_t port, uint8_t* buffer, uint32_t count);

// port_read that also tells how many bytes arrived.
uint8_t port_read_counted(int32_t port, uint8_t* buffer, uint32_t count, uint32_t* got);

// port_read_counted with a wait of wait_ms instead of read_wait_ms. With whole
// set the read also ends as soon as the buffer begins with a whole frame (its
// length field says so), however few bytes that is; bytes past the frame that
// came in the same piece stay in the buffer (*got counts them).
uint8_t port_read_within(int32_t port, uint8_t* buffer, uint32_t count, int wait_ms, bool whole,
                         uint32_t* got);

// Takes and drops what already waits in the input, without waiting. 0 and
// *counted the bytes that were not line filler (see below); 1 failure (errno).
uint8_t port_take_waiting(int32_t port, uint32_t* counted);

// Drops whatever waits in the port's input. 0 success, 1 failure.
uint8_t port_discard(int32_t port);

// Reads and drops input until the line has been quiet for quiet_ms, for at
// most limit_ms in all; *dropped tells how many of the bytes that went were
// not line filler (see below). 0 the line went quiet; 1 failure (errno),
// ENOMSG when it never went quiet within the limit.
uint8_t port_drain(int32_t port, int quiet_ms, int limit_ms, uint32_t* dropped);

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
