/* The rate of a tty through the kernel's BOTHER interface, which takes any
 * value. Kept apart: <asm/termbits.h> clashes with <termios.h>. */
#ifndef KESTREL_SIM_LINE_RATE_H
#define KESTREL_SIM_LINE_RATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -1 with errno. */
int sim_set_line_rate(int fd, unsigned rate);
int sim_line_rate(int fd, unsigned* rate);

#ifdef __cplusplus
}
#endif

#endif
