// The system's sockets for the network ports, one thin file per platform
// (net_socket_posix.cpp, net_socket_win32.cpp). Failures are errno values.
#ifndef KESTREL_NET_SOCKET_H
#define KESTREL_NET_SOCKET_H

#include <stddef.h>
#include <stdint.h>

namespace kestrel::net {

using Socket = intptr_t;

int64_t now_ms();

// Before the first socket of a port and after its last: Windows loads and
// starts winsock here (counted by the system, so nothing is kept).
int start();
void stop();

// Resolves host and service (the C library's resolver, which may allocate),
// then connects to each address in turn within timeout_ms in all. The socket
// is non-blocking, without delay (TCP_NODELAY), with keep-alive and a limit
// on unacknowledged data so that a dead path ends as a hang-up.
// 0 and *out, or errno (ENXIO for a name that does not resolve).
int connect_to(const char* host, const char* service, int timeout_ms, Socket* out);

// 0 or errno.
int close_socket(Socket s);

// True when both sockets are connected to the same address and port.
bool same_peer(Socket a, Socket b);

// Bytes sent (0..n), or -errno; never raises SIGPIPE.
long send_some(Socket s, const uint8_t* bytes, size_t n);

// Bytes read (1..n), 0 when the peer closed, or -errno (-EAGAIN: nothing yet).
long recv_some(Socket s, uint8_t* buffer, size_t n);

// Waits up to ms for input (or room to write): 1 ready, 0 time out, -errno.
// A closed or failed connection counts as ready: the next call tells.
int wait_for(Socket s, bool write, int ms);

// Acknowledge what arrives at once: the server's Nagle holds the rest of a
// reply until its first byte is acknowledged.
void ack_now(Socket s);

} // namespace kestrel::net

#endif
