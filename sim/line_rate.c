#include "line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

/* The rates that have a code of their own. A rate set by its code is what
 * tcgetattr, cfgetospeed and so stty read back; BOTHER is left for the rest,
 * which only TCGETS2 shows. */
static tcflag_t rate_code(unsigned rate) {
    static const struct {
        unsigned rate;
        tcflag_t code;
    } codes[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
        {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000},
    };
    for (unsigned i = 0; i < sizeof codes / sizeof codes[0]; ++i)
        if (codes[i].rate == rate) return codes[i].code;
    return BOTHER;
}

int sim_set_line_rate(int fd, unsigned rate) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) return -1;
    const tcflag_t code = rate_code(rate);
    t.c_cflag &= ~(tcflag_t)(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= code | (code << IBSHIFT);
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
