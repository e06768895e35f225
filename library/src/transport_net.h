// The network ports (tcp:// raw and rfc2217://), the same byte movers as the
// serial line's over a socket. Shared by both platforms; the system calls are
// in net_socket_*.cpp. Every failure leaves its cause in errno.
#ifndef KESTREL_TRANSPORT_NET_H
#define KESTREL_TRANSPORT_NET_H

#include "port_handles.h"
#include "port_url.h"
#include "transport.h"

#include <stdint.h>

namespace kestrel {

inline constexpr int net_connect_ms = 3000; // connect, all addresses together
// The answers to our settings (rfc2217): some servers answer 2-3 s after
// their previous client left, and pyserial's client waits as long.
inline constexpr int net_answer_ms = 3000;
// Raw mode: how long the open watches for a refusal. It covers the round trip
// through a relay that adds up to 470 ms each way, as the calls do.
inline constexpr int net_refusal_ms = 1000;

// Connects, negotiates 8N1 and the rate (rfc2217), and drains what the server
// still held for an earlier client: 0 with *os the socket and state the
// handle's first state (the telnet decoder), or -1 with errno: EWOULDBLOCK
// this process has a connection to that address and port open already,
// EBUSY the server said the port is in use, ECONNABORTED it closed (or reset)
// the connection before the open ended (any other refusal), EINVAL the rate
// or line format answered differently, ETIMEDOUT no connection within 3 s or
// no answer within 3 s, ECONNREFUSED, ENXIO a host name that does not
// resolve, ENETUNREACH, EHOSTUNREACH or EADDRNOTAVAIL no route there (a
// link-local address on another interface).
int net_open(const PortUrl& url, uint32_t rate, intptr_t* os,
             unsigned char state[KESTREL_PORT_STATE_SIZE]);

// 0, or -1 with the errno of the system's close.
int net_close(const Line& line);

// As line_write; rfc2217 first asks the server to drop its receive buffer
// (in the same write, so that it happens before the frame reaches the line).
uint8_t net_write(const Line& line, const uint8_t* bytes, uint32_t count);

// As line_read: 0 count data bytes or a 100 ms gap after one, 2 the socket
// failed, 3 the connection closed or was reset (errno EPIPE or ECONNRESET),
// 4 nothing within 1000 ms, 5 the wait failed. Telnet commands in the stream
// are answered or dropped and count toward neither; one cut between two calls
// is finished by the next (the decoder lives in the handle's state).
// wait_ms and whole as line_read_within.
uint8_t net_read(const Line& line, uint8_t* buffer, uint32_t count, int wait_ms, bool whole,
                 uint32_t* got);

// As line_take_waiting: the data that has arrived, taken without waiting.
uint8_t net_take_waiting(const Line& line, uint32_t* counted);

// Drops what has arrived. 0, or 1 when the connection is gone (errno as above).
uint8_t net_discard(const Line& line);

// As line_drain: drops data until quiet_ms pass without a byte, at most
// limit_ms. 0 quiet; 1 failure, ENOMSG when it never went quiet.
uint8_t net_drain(const Line& line, int quiet_ms, int limit_ms, uint32_t* dropped);

} // namespace kestrel

#endif
