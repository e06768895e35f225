// The serial line's byte movers, one implementation per platform
// (transport_posix.cpp, transport_win32.cpp), for transport.cpp's port_*
// calls once the handle is known to be a serial line. os is the handle
// table's descriptor (fd or HANDLE); results and errno as the port_* calls.
#ifndef KESTREL_TRANSPORT_SERIAL_H
#define KESTREL_TRANSPORT_SERIAL_H

#include <stdint.h>

namespace kestrel {

uint8_t serial_write(intptr_t os, const uint8_t* bytes, uint32_t count);
uint8_t serial_read_within(intptr_t os, uint8_t* buffer, uint32_t count, int wait_ms, bool whole,
                           uint32_t* got);
uint8_t serial_take_waiting(intptr_t os, uint32_t* counted);
uint8_t serial_discard(intptr_t os);
uint8_t serial_drain(intptr_t os, int quiet_ms, int limit_ms, uint32_t* dropped);

} // namespace kestrel

#endif
