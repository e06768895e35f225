/* The Port handles of this process: PortOpen hands out a fresh positive value
 * for each open (never one used before in this process, so a stale handle can
 * never reach another port) and the table maps it to what the system gave us.
 * At most one port per COM number can be open, so KESTREL_PORT_COUNT slots are
 * enough. Lock-free (C11 atomics), allocates nothing, needs no set-up. */
#ifndef KESTREL_PORT_HANDLES_H
#define KESTREL_PORT_HANDLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes a transport may keep per handle between calls (the network's telnet
 * decoder). Filled at open; after that only the handle's own calls touch
 * them, which never overlap. */
#define KESTREL_PORT_STATE_SIZE 32

struct port_entry {
    intptr_t os;          /* the system descriptor: fd, HANDLE or socket */
    uint8_t kind;         /* a kestrel::PortKind (port_kind.h) */
    uint8_t com;          /* 1..8 */
    uint8_t out_of_step;  /* 0 in step, else how it gets back (see transaction.cpp) */
    unsigned char* state; /* the transport's KESTREL_PORT_STATE_SIZE bytes */
};

/* The new handle (> 0), marked out of step until its first clean exchange,
 * its state a copy of state (zeros when null); or -1 when the table is full or
 * the handles ran out (after 2^31 - 1 opens): nothing is added then. */
int32_t port_handle_add(intptr_t os, unsigned kind, unsigned com, const unsigned char* state);

/* 0 and *out filled when handle is open now; -1 otherwise (out untouched). */
int port_handle_get(int32_t handle, struct port_entry* out);

/* 0 and *out filled when slot index (0 .. KESTREL_PORT_COUNT - 1) holds an
 * open handle now; -1 otherwise. For a look over every open port. */
int port_handle_at(int index, struct port_entry* out);

/* 0 removed, *out (may be null) filled with what it held; -1 not open. Of two
 * callers racing on one handle exactly one gets 0. */
int port_handle_remove(int32_t handle, struct port_entry* out);

/* Set (on: the transaction's value, 1..255) or clear (0) the out-of-step mark
 * of handle, in the same atomic step as the check that it is open: 0, or -1
 * when it is not (no other handle's mark is touched). */
int port_handle_set_out_of_step(int32_t handle, int on);

#ifdef __cplusplus
}
#endif

#endif
