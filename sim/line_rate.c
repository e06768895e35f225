/*
 * Sets and reads a terminal's speed as a plain number, leaving its other settings alone.
 */
#include "line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

int sim_set_line_rate(int fd, unsigned rate) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    /* Old rate bits would mix with BOTHER, so both directions are cleared first. */
    t.c_cflag &= ~(tcflag_t)(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &t);
}

int sim_line_rate(int fd, unsigned* rate) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    *rate = t.c_ospeed;
    return 0;
}
