#include "reader_model.h"

#include <algorithm>

namespace sim {
namespace {

Word word_from(const std::vector<uint8_t>& d, size_t at) {
    Word w{};
    std::copy_n(d.begin() + static_cast<long>(at), 4, w.begin());
    return w;
}

Reply with(const Word& w) { return {ok, std::vector<uint8_t>(w.begin(), w.end())}; }

bool em4469_readable(unsigned b) { return b < 16 && b != 2; }
bool em4469_writable(unsigned b) { return b >= 2 && b < 16; }

} // namespace

ReaderModel ReaderModel::sample() {
    ReaderModel m;
    for (uint8_t w = 0; w < m.h4150.size(); ++w)
        m.h4150[w] = {w, static_cast<uint8_t>(~w), static_cast<uint8_t>(0x40 | w),
                      static_cast<uint8_t>(0xC0 ^ w)};
    m.h4150[32] = {0x4B, 0x45, 0x53, 0x54}; // serial number
    m.h4150[33] = {0x48, 0x41, 0x15, 0x00}; // identification
    m.h4150_password = {0x00, 0x00, 0x00, 0x00};
    for (uint8_t b = 0; b < m.em4469.size(); ++b)
        m.em4469[b] = {0x44, 0x69, b, static_cast<uint8_t>(0xF0 | b)};
    m.em4469[2] = {0x7C, 0x2E, 0x9B, 0x41}; // the demo's default password
    m.h4100 = {0x12, 0x34, 0x56, 0x78};
    for (uint8_t b = 0; b < m.eeprom.size(); ++b)
        for (uint8_t i = 0; i < 8; ++i) m.eeprom[b][i] = static_cast<uint8_t>(b * 8 + i);
    return m;
}

Reply ReaderModel::ascii(const AsciiCommand& c) {
    if (!c.checksum_ok) return {bad_checksum, {}};
    if (!c.length_ok) return {bad_length, {}};
    const auto& d = c.data;
    const auto need = [&](size_t n) { return d.size() == n; };
    const std::string& code = c.code;

    if (code == "25" || code == "26") {
        if (!need(0)) return {bad_length, {}};
        rf = code == "25";
        return {};
    }
    if (code == "27") {
        if (!need(1)) return {bad_length, {}};
        ++beeps;
        return {};
    }
    if (code == "30" || code == "31") { // EEPROM: block, offset, count [, bytes]
        if (d.size() < 3) return {bad_length, {}};
        const unsigned block = d[0], offset = d[1], count = d[2];
        if (block >= eeprom.size() || offset + count > 8) return {bad_address, {}};
        auto at = eeprom[block].begin() + offset;
        if (code == "31") {
            if (!need(3)) return {bad_length, {}};
            return {ok, std::vector<uint8_t>(at, at + count)};
        }
        if (!need(3 + count)) return {bad_length, {}};
        std::copy(d.begin() + 3, d.end(), at);
        return {};
    }

    static const std::string tag_codes[] = {"20", "21", "22", "24", "28", "32", "33", "34"};
    if (std::find(std::begin(tag_codes), std::end(tag_codes), code) == std::end(tag_codes))
        return {unknown_command, {}};
    if (!rf) return {no_tag, {}};

    if (code == "22") { // H4150 word read
        if (!need(1)) return {bad_length, {}};
        if (d[0] < 1 || d[0] > 33) return {bad_address, {}};
        return with(h4150[d[0]]);
    }
    if (code == "21") { // H4150 word write; 32 and 33 are read-only
        if (!need(5)) return {bad_length, {}};
        if (d[0] < 1 || d[0] > 31) return {bad_address, {}};
        h4150[d[0]] = word_from(d, 1);
        return {};
    }
    if (code == "20") { // present the password
        if (!need(4)) return {bad_length, {}};
        h4150_authenticated = word_from(d, 0) == h4150_password;
        return {h4150_authenticated ? ok : wrong_password, {}};
    }
    if (code == "24") { // current password, then the new one
        if (!need(8)) return {bad_length, {}};
        if (word_from(d, 0) != h4150_password) return {wrong_password, {}};
        h4150_password = word_from(d, 4);
        return {};
    }
    if (code == "28") {
        if (!need(0)) return {bad_length, {}};
        return with(h4100);
    }
    if (code == "32") {
        if (!need(1)) return {bad_length, {}};
        if (!em4469_readable(d[0])) return {bad_address, {}};
        return with(em4469[d[0]]);
    }
    if (code == "33") {
        if (!need(4)) return {bad_length, {}};
        em4469_logged_in = word_from(d, 0) == em4469[2];
        return {em4469_logged_in ? ok : wrong_password, {}};
    }
    // "34": EM4469 block write
    if (!need(5)) return {bad_length, {}};
    if (!em4469_writable(d[0])) return {bad_address, {}};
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
        return {};
    case 0xF7:
        return {};
    case 0x80:
    case 0x81:
    case 0x82:
        if (!rf) return {no_tag, {}};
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
        em4469[d[0]] = word_from(d, 1);
        return {};
    }
    if (d.size() != 4) return {bad_length, {}};
    em4469_logged_in = word_from(d, 0) == em4469[2];
    return {em4469_logged_in ? ok : wrong_password, {}};
}

} // namespace sim
