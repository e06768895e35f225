/* Arbitrary baud rates and the rate read back. Kept apart: <asm/termbits.h>
 * clashes with <termios.h>. kestrel_rate_held is shared with Windows. */
#ifndef KESTREL_TRANSPORT_BAUD_H
#define KESTREL_TRANSPORT_BAUD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Set input and output speed of the open tty fd to rate through the kernel's
 * BOTHER interface. Returns 0, or -1 when the device refuses. */
int kestrel_set_any_baud(int fd, uint32_t rate);

/* The input and output rate the driver reports for fd now (TCGETS2). 0, or -1
 * with errno (ENOSYS where the call is not available, as under qemu-user). */
int kestrel_get_baud(int fd, uint32_t* input, uint32_t* output);

/* 1 when a driver that reports `reported` holds the rate `asked`: equal, or
 * within the 2 % by which the kernel itself matches a rate to a standard one
 * (a driver may round to what its clock divides to). Two standard rates are
 * never that close, so a driver that kept or fell back to another one fails. */
static inline int kestrel_rate_held(uint32_t asked, uint32_t reported) {
    const uint64_t a = asked, r = reported;
    const uint64_t diff = a > r ? a - r : r - a;
    return diff * 50u <= a;
}

#ifdef __cplusplus
}
#endif

#endif
