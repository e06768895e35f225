// The serial line, one implementation per platform (transport_posix.cpp,
// transport_win32.cpp), for transport.cpp once a name is a device path or a
// handle a serial line. Results and errno as transport.h's.
#ifndef KESTREL_TRANSPORT_SERIAL_H
#define KESTREL_TRANSPORT_SERIAL_H

#include "transport.h"

#include <stdint.h>

namespace kestrel {

// Opens device at rate, 8N1, raw and exclusive: 0 and *os, or -1 with errno
// (and, on Windows, GetLastError) saying why.
int serial_open(const char* device, uint32_t rate, intptr_t* os);

// 0, or -1 with errno.
int serial_close(intptr_t os);

uint8_t serial_write(const Line& line, const uint8_t* bytes, uint32_t count);
uint8_t serial_read(const Line& line, uint8_t* buffer, uint32_t count, int wait_ms, bool whole,
                    uint32_t* got);
uint8_t serial_take_waiting(const Line& line, uint32_t* counted);
uint8_t serial_discard(const Line& line);
uint8_t serial_drain(const Line& line, int quiet_ms, int limit_ms, uint32_t* dropped);

// errno and the platform's own error (Windows: GetLastError), kept across a
// call that succeeds and set together for a failure the front door finds
// itself (ERANGE, ENAMETOOLONG, EMFILE, EBADF).
struct SavedErrors {
    int errno_value;
    uint32_t system;
};
SavedErrors save_errors();
void restore_errors(SavedErrors saved);
void fail_with(int error);

} // namespace kestrel

#endif
