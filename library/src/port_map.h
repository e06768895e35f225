/* Which device a COM number opens. Shared by the library and the demo. */
#ifndef KESTREL_PORT_MAP_H
#define KESTREL_PORT_MAP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest device path kestrel_port_device() writes, terminator included. */
#define KESTREL_DEVICE_PATH_MAX 4096

/* Write the device of COMk (k = 1..8) into out as a zero-terminated path:
 * $KESTREL_COMk when set and non-empty, else /dev/ttyS(k-1) (\\.\COMk on
 * Windows).
 * Returns 0, or -1 when k is out of range or the path does not fit. */
int kestrel_port_device(unsigned k, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
