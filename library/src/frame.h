// The reader's ASCII command frame.
#ifndef KESTREL_FRAME_H
#define KESTREL_FRAME_H

#include "frame_layout.h"

#include <stdint.h>

namespace kestrel {

// Entry i is characters 2i and 2i + 1.
extern const char command_codes[29];

inline constexpr uint16_t max_frame_data = 50;

// Command numbers: the index into command_codes.
enum Command : uint8_t {
    cmd_power_on = 0,
    cmd_power_off = 1,
    cmd_h4150_login = 2,
    cmd_h4150_write = 3,
    cmd_h4150_read = 4,
    cmd_unused = 5,
    cmd_beep = 6,
    cmd_h4150_password = 7,
    cmd_h4100_read = 8,
    cmd_eeprom_write = 9,
    cmd_eeprom_read = 10,
    cmd_em4469_read = 11,
    cmd_em4469_login = 12,
    cmd_em4469_write = 13,
};

// Writes exactly frame_length(n) characters: "~00", code, 2n, data, checksum, CR.
// n is at most max_frame_data; data may be null when n is 0.
void make_frame(uint8_t command, uint16_t n, const uint8_t* data, char* out);

} // namespace kestrel

#endif
