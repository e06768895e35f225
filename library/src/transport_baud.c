/*
 * Sets and reads a tty's speed as plain numbers through termios2; setting reads the current state
 * first, so the other line settings survive.
 */
#include "transport_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

int kestrel_set_any_baud(int fd, uint32_t rate) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    /* Cleared first, or bits of the old rate code would mix with BOTHER. */
    t.c_cflag &= ~(tcflag_t)CBAUD;
    t.c_cflag |= BOTHER;
    t.c_cflag &= ~(tcflag_t)(CBAUD << IBSHIFT); /* input speed follows c_ispeed */
    t.c_cflag |= BOTHER << IBSHIFT;
    t.c_ispeed = rate;
    t.c_ospeed = rate;
    if (ioctl(fd, TCSETS2, &t) != 0) return -1;
    return 0;
}

int kestrel_get_baud(int fd, uint32_t* input, uint32_t* output) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    *input = t.c_ispeed;
    *output = t.c_ospeed;
    return 0;
}
