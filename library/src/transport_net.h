// The network ports (tcp:// raw and rfc2217://), the same byte movers as the
// serial line's over a socket. Shared by both platforms; the system calls are
// in net_socket_*.cpp. Every failure leaves its cause in errno.
#ifndef KESTREL_TRANSPORT_NET_H
#define KESTREL_TRANSPORT_NET_H

#include "net_socket.h"
#include "port_url.h"

#include <stdint.h>

namespace kestrel {

inline constexpr int net_connect_ms = 3000; // connect, all addresses together
inline constexpr int net_answer_ms = 1000;  // the answers to our settings and the drain
inline constexpr int net_quiet_ms = 60;     // silence that ends the drain at open

// PortOpen's network half, for both platforms' PortOpen: false when device is
// a device path. Else true, and *port is the new handle or -13 with errno
// (EINVAL for a malformed URL and the causes of net_open below).
bool open_if_network(const char* device, uint32_t rate, unsigned com, int32_t* port);

// Connects, negotiates 8N1 and the rate (rfc2217), and drains what the server
// still held for an earlier client. 0 and *out, or an errno value: EBUSY the
// server refused us (another client, or a close at once), EINVAL the rate or
// line format answered differently, ETIMEDOUT no connection within 3 s or no
// answer within 1000 ms, ECONNREFUSED, ENXIO a host name that does not resolve.
int net_open(const PortUrl& url, uint32_t rate, net::Socket* out);

// 0, or the errno of the system's close.
int net_close(net::Socket s);

// As port_write; rfc2217 first asks the server to drop its receive buffer
// (in the same write, so that it happens before the frame reaches the line).
uint8_t net_write(net::Socket s, PortKind kind, const uint8_t* bytes, uint32_t count);

// As port_read_counted: 0 count data bytes or a 100 ms gap after one, 2 the
// socket failed, 3 the connection closed or was reset (errno EPIPE or
// ECONNRESET), 4 nothing within 1000 ms, 5 the wait failed. Telnet commands
// in the stream are answered or dropped and count toward neither.
// wait_ms and whole as port_read_within.
uint8_t net_read_within(net::Socket s, PortKind kind, uint8_t* buffer, uint32_t count, int wait_ms,
                        bool whole, uint32_t* got);

// As port_take_waiting: the data that has arrived, taken without waiting.
uint8_t net_take_waiting(net::Socket s, PortKind kind, uint32_t* counted);

// Drops what has arrived. 0, or 1 when the connection is gone (errno as above).
uint8_t net_discard(net::Socket s, PortKind kind);

// As port_drain: drops data until quiet_ms pass without a byte, at most
// limit_ms. 0 quiet; 1 failure, ENOMSG when it never went quiet.
uint8_t net_drain(net::Socket s, PortKind kind, int quiet_ms, int limit_ms, uint32_t* dropped);

} // namespace kestrel

#endif
