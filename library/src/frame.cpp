#include "frame.h"

#include "kestrel.h"

#include <string.h>

namespace kestrel {

const char command_codes[29] = "2526202122232724283031323334";

void make_frame(uint8_t command, uint16_t n, const uint8_t* data, char* out) {
    out[0] = '~';
    out[1] = '0';
    out[2] = '0';
    out[code_at] = command_codes[2 * command];
    out[code_at + 1] = command_codes[2 * command + 1];
    const uint8_t length = static_cast<uint8_t>(2 * n);
    HexToAsc(&length, out + length_at, 1);

    char field[2 * max_frame_data];
    HexToAsc(data, field, n);
    memcpy(out + data_at, field, 2u * n);

    const uint32_t checksum_at = data_at + 2u * n;
    uint8_t sum = 0;
    for (uint32_t i = 1; i < checksum_at; ++i)
        sum = static_cast<uint8_t>(sum + out[i]);
    HexToAsc(&sum, out + checksum_at, 1);
    out[checksum_at + checksum_length] = '\r';
}

} // namespace kestrel
