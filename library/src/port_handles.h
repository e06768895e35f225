/* The Port handles this process's PortOpen returned and PortClose has not
 * closed yet: a value outside this table never reaches a system call. At most
 * one port per COM number can be open, so eight slots are enough. Lock-free,
 * allocates nothing, needs no set-up. */
#ifndef KESTREL_PORT_HANDLES_H
#define KESTREL_PORT_HANDLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 added, -1 the table is full (or the value can never be a handle). */
int port_handle_add(int32_t handle);

/* 1 if handle is open by us now, else 0. */
int port_handle_known(int32_t handle);

/* 0 removed, -1 not known (nothing removed). */
int port_handle_remove(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif
