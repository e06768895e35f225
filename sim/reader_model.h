// What the virtual reader remembers: RF field, tags in its field, its EEPROM.
#pragma once

#include "ascii_protocol.h"
#include "binary_protocol.h"

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

// Status bytes the virtual reader answers with (the reader's own business;
// these are our choice).
enum Status : uint8_t {
    ok = 0x00,
    no_tag = 0x01,        // a tag command while the RF field is off
    bad_checksum = 0x02,  // the frame's checksum (or BCC) does not add up
    unknown_command = 0x03,
    bad_length = 0x04,    // length field, or data length wrong for the command
    bad_address = 0x05,   // word, block or EEPROM range the tag or reader lacks
    wrong_password = 0x06,
};

struct Reply {
    uint8_t status = ok;
    std::vector<uint8_t> data;
};

using Word = std::array<uint8_t, 4>;

struct ReaderModel {
    bool rf = false;
    std::array<Word, 34> h4150{};       // index: word number; 1 protection, 2 control, 32 serial, 33 id
    Word h4150_password{};
    bool h4150_authenticated = false;
    std::array<Word, 16> em4469{};      // block 2 holds the login password (write-only)
    bool em4469_logged_in = false;
    Word h4100{};
    std::array<std::array<uint8_t, 8>, 32> eeprom{};
    int beeps = 0;

    // Recognisable contents: word w of the H4150 tag is w, ~w, 0x40 | w, 0xC0 ^ w.
    static ReaderModel sample();

    Reply ascii(const AsciiCommand& c);
    Reply binary(const BinaryCommand& c);
};

} // namespace sim
