/*
 * Copies both speeds from one TCGETS2 query; on failure the outputs stay untouched.
 */
#include "line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

int line_speeds(int fd, unsigned* input, unsigned* output) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    *input = t.c_ispeed;
    *output = t.c_ospeed;
    return 0;
}
