/*
 * Answers decoded ASCII and binary reader commands against an in-memory set of tags and an EEPROM.
 * ascii and binary first reject broken frames, then settle whether the command needs a tag and
 * whether that tag can be reached, and the lengths, addresses and logins are checked before memory
 * is touched. Both protocols work on the same EM4469 blocks and login flag, so a login made
 * through one counts in the other. Placing tags and switching rf off both end the logins.
 */
#include "reader_model.h"

#include <algorithm>

namespace sim {
namespace {

Word word_from(const std::vector<uint8_t>& d, size_t at) {
    Word w{};
    std::copy_n(d.begin() + static_cast<long>(at), 4, w.begin());
    return w;
}

Reply with(const Word& w) {
    return {ok, std::vector<uint8_t>(w.begin(), w.end())};
}

// Block 2 holds the password and block 3 the protection bits, so neither can be read back. Of the
// two, only block 2 can be written.
bool em4469_readable(unsigned b) {
    return b < 16 && b != 2 && b != 3;
}
bool em4469_writable(unsigned b) {
    return b == 2 || (b >= 4 && b < 16);
}

bool within(unsigned word, uint8_t first, uint8_t last) {
    return first <= word && word <= last;
}

ReaderModel sample_tags() {
    ReaderModel m;
    // Word 5 becomes 05 FA 45 C5. Word 1, which sets the protected ranges, becomes 01 FE 41 C1:
    // both ranges then start above their end (0xC1 to 0x41 and 0xFE to 0x01), so no word is
    // protected.
    for (uint8_t w = 0; w < m.h4150.size(); ++w)
        m.h4150[w] = {w, static_cast<uint8_t>(~w), static_cast<uint8_t>(0x40 | w),
                      static_cast<uint8_t>(0xC0 ^ w)};
    m.h4150[32] = {0x4B, 0x45, 0x53, 0x54}; // serial number
    m.h4150[33] = {0x48, 0x41, 0x15, 0x00}; // identification
    m.h4150_password = {0x00, 0x00, 0x00, 0x00};
    for (uint8_t b = 0; b < m.em4469.size(); ++b)
        m.em4469[b] = {0x44, 0x69, b, static_cast<uint8_t>(0xF0 | b)};
    m.em4469[2] = {0x7C, 0x2E, 0x9B, 0x41}; // the demo's default password
    m.em4469[3] = {0x00, 0x00, 0x00, 0x00}; // nothing protected
    m.h4100 = {0x12, 0x34, 0x56, 0x78};
    return m;
}

} // namespace

ReaderModel ReaderModel::sample() {
    ReaderModel m = sample_tags();
    // Fills each byte with its linear position: block 3, byte 2 holds 26.
    for (uint8_t b = 0; b < m.eeprom.size(); ++b)
        for (uint8_t i = 0; i < 8; ++i)
            m.eeprom[b][i] = static_cast<uint8_t>(b * 8 + i);
    return m;
}

void ReaderModel::end_logins() {
    h4150_authenticated = false;
    em4469_logged_in = false;
}

void ReaderModel::empty_field() {
    h4150_present = em4469_present = h4100_present = false;
    end_logins();
}

void ReaderModel::place_h4100(const Word& data) {
    empty_field();
    h4100_present = true;
    h4100 = data;
}

void ReaderModel::place_em4469(const Word& password) {
    empty_field();
    em4469_present = true;
    // The blocks go back to their sample contents, undoing earlier writes. The password has to
    // follow, or this copy would overwrite it.
    em4469 = sample_tags().em4469;
    em4469[2] = password;
}

void ReaderModel::place_h4150(const Word& password) {
    empty_field();
    h4150_present = true;
    h4150 = sample_tags().h4150;
    h4150_password = password;
}

void ReaderModel::place_sample_tags() {
    // Only tag fields are copied from the sample, so the EEPROM, rf and the beep count keep their
    // values.
    const ReaderModel s = sample_tags();
    empty_field();
    h4150_present = em4469_present = h4100_present = true;
    h4150 = s.h4150;
    h4150_password = s.h4150_password;
    em4469 = s.em4469;
    h4100 = s.h4100;
}

// Word 1 read as a big-endian number: bits 0-7 first and 8-15 last read-protected
// word, bits 16-23 first and 24-31 last write-protected word.
bool ReaderModel::h4150_read_protected(unsigned word) const {
    // A word 1 of 0A 05 14 10 read-protects words 16 to 20 and write-protects words 5 to 10, ends
    // included.
    return within(word, h4150[1][3], h4150[1][2]);
}

bool ReaderModel::h4150_write_protected(unsigned word) const {
    return within(word, h4150[1][1], h4150[1][0]);
}

bool ReaderModel::em4469_write_needs_login(unsigned block) const {
    // Bit n of the last two bytes of block 3 protects block n: with 00 20 the value is 0x20 and
    // block 5 needs a login. Block 2 needs one whatever the bits say.
    const unsigned bits = unsigned{em4469[3][2]} << 8 | em4469[3][3];
    return block == 2 || (bits >> block & 1) != 0;
}

Reply ReaderModel::ascii(const AsciiCommand& c) {
    if (!c.checksum_ok) return {bad_checksum, {}};
    if (!c.length_ok) return {bad_length, {}};
    const std::string& code = c.code;
    if (code == "25" || code == "26" || code == "27" || code == "30" || code == "31")
        return ascii_reader(c);

    const bool h4150_code = code == "20" || code == "21" || code == "22" || code == "24";
    const bool em4469_code = code == "32" || code == "33" || code == "34";
    // Unknown codes are sorted out before the field and tag tests, so they get unknown_command
    // even when no tag is present.
    if (!h4150_code && !em4469_code && code != "28") return {unknown_command, {}};
    if (!rf) return {no_tag, {}};
    if (h4150_code && !h4150_present) return {no_tag, {}};
    if (em4469_code && !em4469_present) return {no_tag, {}};
    if (code == "28" && !h4100_present) return {no_tag, {}};

    if (h4150_code) return ascii_h4150(c);
    if (em4469_code) return ascii_em4469(c);
    if (!c.data.empty()) return {bad_length, {}}; // "28": the H4100 read
    return with(h4100);
}

Reply ReaderModel::ascii_reader(const AsciiCommand& c) {
    const auto& d = c.data;
    const auto need = [&](size_t n) { return d.size() == n; };
    const std::string& code = c.code;
    if (code == "25" || code == "26") {
        if (!need(0)) return {bad_length, {}};
        rf = code == "25";
        // Logins do not survive the field going off; after it is switched on again a password has
        // to be presented anew.
        if (!rf) end_logins();
        return {};
    }
    if (code == "27") {
        if (!need(1)) return {bad_length, {}};
        ++beeps;
        return {};
    }
    // EEPROM ("30" write, "31" read): block, offset, count [, bytes]
    if (d.size() < 3) return {bad_length, {}};
    // Held as unsigned, so offset + count cannot wrap at 256: 6 + 2 is accepted, 7 + 2 gives
    // bad_address, and 255 + 255 is 510 rather than 254.
    const unsigned block = d[0], offset = d[1], count = d[2];
    if (block >= eeprom.size() || offset + count > 8) return {bad_address, {}};
    auto at = eeprom[block].begin() + offset;
    if (code == "31") {
        if (!need(3)) return {bad_length, {}};
        return {ok, std::vector<uint8_t>(at, at + count)};
    }
    // The count must match the bytes that came, since the copy below runs to the end of d and not
    // for count bytes.
    if (!need(3 + count)) return {bad_length, {}};
    std::copy(d.begin() + 3, d.end(), at);
    return {};
}

Reply ReaderModel::ascii_h4150(const AsciiCommand& c) {
    const auto& d = c.data;
    const auto need = [&](size_t n) { return d.size() == n; };
    const std::string& code = c.code;
    if (code == "22") { // H4150 word read
        if (!need(1)) return {bad_length, {}};
        if (d[0] < 1 || d[0] > 33) return {bad_address, {}};
        if (h4150_read_protected(d[0]) && !h4150_authenticated) return {login_needed, {}};
        return with(h4150[d[0]]);
    }
    if (code == "21") { // H4150 word write; 32 and 33 are read-only
        if (!need(5)) return {bad_length, {}};
        if (d[0] < 1 || d[0] > 31) return {bad_address, {}};
        if (h4150_write_protected(d[0]) && !h4150_authenticated) return {login_needed, {}};
        h4150[d[0]] = word_from(d, 1);
        return {};
    }
    if (code == "20") { // present the password
        if (!need(4)) return {bad_length, {}};
        // The flag takes the result of each attempt, so a wrong password also cancels an earlier
        // successful one.
        h4150_authenticated = word_from(d, 0) == h4150_password;
        return {h4150_authenticated ? ok : wrong_password, {}};
    }
    // "24": current password, then the new one
    if (!need(8)) return {bad_length, {}};
    // The current password comes with the command, so no earlier login is needed, and the login
    // flag stays as it was.
    if (word_from(d, 0) != h4150_password) return {wrong_password, {}};
    h4150_password = word_from(d, 4);
    return {};
}

Reply ReaderModel::ascii_em4469(const AsciiCommand& c) {
    const auto& d = c.data;
    const auto need = [&](size_t n) { return d.size() == n; };
    const std::string& code = c.code;
    if (code == "32") {
        if (!need(1)) return {bad_length, {}};
        if (!em4469_readable(d[0])) return {bad_address, {}};
        return with(em4469[d[0]]);
    }
    if (code == "33") { // a wrong password leaves the tag locked
        if (!need(4)) return {bad_length, {}};
        em4469_logged_in = word_from(d, 0) == em4469[2];
        return {em4469_logged_in ? ok : wrong_password, {}};
    }
    // "34": EM4469 block write
    if (!need(5)) return {bad_length, {}};
    if (!em4469_writable(d[0])) return {bad_address, {}};
    if (em4469_write_needs_login(d[0]) && !em4469_logged_in) return {login_needed, {}};
    // Writing block 2 changes the password that later logins are compared with; the present login
    // stays valid.
    em4469[d[0]] = word_from(d, 1);
    return {};
}

Reply ReaderModel::binary(const BinaryCommand& c) {
    if (!c.bcc_ok || !c.etx_ok) return {bad_checksum, {}};
    const auto& d = c.data;
    switch (c.cmd) {
    case 0xFE:
        if (d.size() != 1) return {bad_length, {}};
        rf = d[0] == 0x01;
        if (!rf) end_logins();
        return {};
    case 0xF7:
        return {};
    case 0x80:
    case 0x81:
    case 0x82:
        if (!rf || !em4469_present) return {no_tag, {}};
        break;
    default:
        return {unknown_command, {}};
    }
    if (c.cmd == 0x80) {
        if (d.size() != 1) return {bad_length, {}};
        if (!em4469_readable(d[0])) return {bad_address, {}};
        return with(em4469[d[0]]);
    }
    if (c.cmd == 0x81) {
        if (d.size() != 5) return {bad_length, {}};
        if (!em4469_writable(d[0])) return {bad_address, {}};
        if (em4469_write_needs_login(d[0]) && !em4469_logged_in) return {login_needed, {}};
        em4469[d[0]] = word_from(d, 1);
        return {};
    }
    if (d.size() != 4) return {bad_length, {}};
    // Compared with block 2 as it stands now, so a password written earlier by either protocol is
    // the one that counts.
    em4469_logged_in = word_from(d, 0) == em4469[2];
    return {em4469_logged_in ? ok : wrong_password, {}};
}

} // namespace sim
