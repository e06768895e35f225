/* Switches the RF field on and prints word 5 of the H4150 tag on COM1. */
#include <kestrel.h>
#include <stdio.h>

int main(void) {
    const int32_t port = PortOpen(0, 9600);
    if (port == KESTREL_NO_PORT) {
        fputs("consumer: cannot open COM1\n", stderr);
        return 1;
    }
    uint8_t data[4];
    char hex[9] = {0};
    uint16_t result = PowerOn(port);
    if (result == 0) result = rd_h4150_block(port, 5, data);
    if (result == 0) {
        HexToAsc(data, hex, 4);
        puts(hex);
    } else {
        fprintf(stderr, "consumer: result %u\n", result);
    }
    PortClose(port);
    return result;
}
