/* A whole session with the reader: open COM1, switch the RF field on, read
 * word 5 of the H4150 tag in the field, close the port.
 *
 * COM1 is /dev/ttyS0, or the device named by $KESTREL_COM1 when it is set.
 * Build: cc session.c -lkestrel -o session */
#include <kestrel.h>
#include <stdio.h>

int main(void) {
    int32_t port = PortOpen(0, 9600); /* 0 is COM1 */
    if (port == KESTREL_NO_PORT) {
        fprintf(stderr, "cannot open COM1\n");
        return 1;
    }

    uint8_t word[4];
    uint16_t result = PowerOn(port);
    if (result == 0) result = rd_h4150_block(port, 5, word);

    if (result == 0)
        printf("word 5: %02X %02X %02X %02X\n", word[0], word[1], word[2], word[3]);
    else
        fprintf(stderr, "reader operation failed with result %u\n", (unsigned)result);

    PortClose(port); /* sends nothing: the RF field stays on */
    return result == 0 ? 0 : 1;
}
