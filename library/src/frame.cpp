/*
 * Builds one checksummed ASCII frame from a command number and its data, with HexToAsc writing the
 * length, data and sum; the sum must come last because it covers the characters already placed.
 */
#include "frame.h"

#include "kestrel.h"

#include <string.h>

namespace kestrel {

const char command_codes[29] = "2526202122232724283031323334";

void make_frame(uint8_t command, uint16_t n, const uint8_t* data, char* out) {
    out[0] = '~';
    out[1] = '0';
    out[2] = '0';
    out[3] = command_codes[2 * command];
    out[4] = command_codes[2 * command + 1];
    // The length counts hex characters, not bytes: 3 data bytes give "06".
    const uint8_t length = static_cast<uint8_t>(2 * n);
    HexToAsc(&length, out + 5, 1);

    char field[2 * max_frame_data];
    HexToAsc(data, field, n);
    memcpy(out + 7, field, 2u * n);

    uint8_t sum = 0;
    // Starts at 1 to leave the '~' out of the sum, which wraps modulo 256.
    for (uint32_t i = 1; i < 7u + 2u * n; ++i)
        sum = static_cast<uint8_t>(sum + out[i]);
    HexToAsc(&sum, out + 7 + 2 * n, 1);
    out[9 + 2 * n] = '\r';
}

} // namespace kestrel
