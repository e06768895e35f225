// What the virtual reader remembers: RF field, tags in its field, its EEPROM.
//
// The tags keep the rules such tags have:
// - Switching the field off (or a tag leaving it) ends every login.
// - EM4469: a login with the wrong password is refused and leaves the tag
//   locked; writing block 2 (the password) or a block that block 3 protects
//   needs a login. Block 3 is the protection word: bit n of its last two bytes,
//   read as one big-endian number, protects block n.
// - H4150: word 1 is the protection word. Read as one big-endian number (its
//   eight hex digits), bits 0-7 are the first and bits 8-15 the last word whose
//   reads are protected, bits 16-23 the first and bits 24-31 the last word whose
//   writes are protected; a range whose first word is above its last protects
//   nothing. A protected word refuses until the right password has been
//   presented (csc) in this field. Changing the password needs the current one.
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
    no_tag = 0x01,       // a tag command while the RF field is off, or no such tag in it
    bad_checksum = 0x02, // the frame's checksum (or BCC) does not add up
    unknown_command = 0x03,
    bad_length = 0x04,  // length field, or data length wrong for the command
    bad_address = 0x05, // word, block or EEPROM range the tag or reader lacks
    wrong_password = 0x06,
    login_needed = 0x07, // the word or block is protected and no login is in force
};

struct Reply {
    uint8_t status = ok;
    std::vector<uint8_t> data;
};

using Word = std::array<uint8_t, 4>;

struct ReaderModel {
    bool rf = false;
    // Which tags are in the field; all three at first.
    bool h4150_present = true;
    bool em4469_present = true;
    bool h4100_present = true;

    std::array<Word, 34> h4150{}; // index: word number; 1 protection, 2 control, 32 serial, 33 id
    Word h4150_password{};
    bool h4150_authenticated = false;
    std::array<Word, 16> em4469{}; // block 2 holds the login password (write-only), 3 protection
    bool em4469_logged_in = false;
    Word h4100{};
    std::array<std::array<uint8_t, 8>, 32> eeprom{};
    int beeps = 0;

    // Recognisable contents: word w of the H4150 tag is w, ~w, 0x40 | w, 0xC0 ^ w;
    // no word or block is protected.
    static ReaderModel sample();

    Reply ascii(const AsciiCommand& c);
    Reply binary(const BinaryCommand& c);

    // The parts of ascii(): commands to the reader itself, and to a tag in the
    // field (once it is known to be there).
    Reply ascii_reader(const AsciiCommand& c);
    Reply ascii_h4150(const AsciiCommand& c);
    Reply ascii_em4469(const AsciiCommand& c);

    // The field changes: what was in it leaves (and its logins end).
    void empty_field();
    void place_h4100(const Word& data);
    void place_em4469(const Word& password); // otherwise the sample's blocks
    void place_h4150(const Word& password);  // otherwise the sample's words
    void place_sample_tags();                // all three, as at first

    void end_logins();
    bool h4150_read_protected(unsigned word) const;
    bool h4150_write_protected(unsigned word) const;
    bool em4469_write_needs_login(unsigned block) const;
};

} // namespace sim
