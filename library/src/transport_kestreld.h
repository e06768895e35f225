// kestreld:NAME, a reader that the kestreld service owns: the socket stands in
// for the line, and each exchange goes to the daemon whole, which runs the
// library's own transaction on the real line (so the timing, getting in step
// and the examination of the reply happen there). POSIX only; on Windows the
// open fails with ENOSYS (transport_kestreld_win32.cpp).
#ifndef KESTREL_TRANSPORT_KESTRELD_H
#define KESTREL_TRANSPORT_KESTRELD_H

#include "port_handles.h"
#include "port_url.h"
#include "transaction.h"
#include "transport.h"

#include <stdint.h>

namespace kestrel {

// Waits for the daemon: an open may wait up to the daemon's 1000 ms for a
// holder to let go; a call may wait for the reader as long and then run a
// whole transaction (drains, write, read). Beyond these something is wrong.
inline constexpr int kestreld_open_ms = 5000;
inline constexpr int kestreld_call_ms = 10000;

// Connects to KESTREL_SOCKET (default /run/kestrel/kestreld.sock), checks the
// peer (root or the socket file's owner, else EPERM, before anything is
// sent), and asks for the reader url.host at rate, held or shared: 0 with *os
// the socket, or -1 with errno: what connect gave (ENOENT no daemon there),
// ENAMETOOLONG the socket path, EPERM the peer, and the daemon's answer:
// ENOENT no such reader, EINVAL another rate, EBUSY held by another client.
int kestreld_open(const PortUrl& url, uint32_t rate, intptr_t* os,
                  unsigned char state[KESTREL_PORT_STATE_SIZE]);

// 0, or -1 with the errno of the system's close. The daemon lets the reader go
// when the socket closes.
int kestreld_close(const Line& line);

// The transaction of a kestreld line, in transact's place: the same result,
// errno and destination bytes as transact on the daemon's real line.
uint16_t kestreld_transact(const Line& line, const Exchange& x);

// A call of several exchanges (write_byte, the H4150 buffer calls) as one: on
// a shared line no other client comes between them. Nest; 0, or 1 with errno.
uint16_t kestreld_begin(const Line& line);
uint16_t kestreld_end(const Line& line);

} // namespace kestrel

#endif
