/* The input and output speed a tty really has, from the kernel's own record
 * (TCGETS2: <termios.h> cannot show an input speed of its own). */
#ifndef KESTREL_TEST_LINE_SPEED_H
#define KESTREL_TEST_LINE_SPEED_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -1 with errno (ENOSYS where the call is not available). */
int line_speeds(int fd, unsigned* input, unsigned* output);

#ifdef __cplusplus
}
#endif

#endif
