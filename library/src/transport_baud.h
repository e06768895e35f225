/* Arbitrary baud rates. Kept apart: <asm/termbits.h> clashes with <termios.h>. */
#ifndef KESTREL_TRANSPORT_BAUD_H
#define KESTREL_TRANSPORT_BAUD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Set input and output speed of the open tty fd to rate through the kernel's
 * BOTHER interface. Returns 0, or -1 when the device refuses. */
int kestrel_set_any_baud(int fd, uint32_t rate);

#ifdef __cplusplus
}
#endif

#endif
