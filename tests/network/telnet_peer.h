// The RFC 2217 bytes a scripted peer expects and answers: what the library
// sends at open, and what a server that takes the settings answers.
#pragma once

#include "net_fixture.h"

namespace nettest {

inline constexpr uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253,
                         DONT = 254;

// IAC SB 44 code value IAC SE (the values used here hold no IAC).
// Built byte by byte: GCC 12's -Warray-bounds misreads a vector insert into a
// four-byte vector when it inlines it (the ARM release trees).
inline Bytes com_port(uint8_t code, const Bytes& value) {
    Bytes b;
    b.reserve(value.size() + 6);
    for (const uint8_t byte : {IAC, SB, uint8_t{44}, code})
        b.push_back(byte);
    for (const uint8_t byte : value)
        b.push_back(byte);
    b.push_back(IAC);
    b.push_back(SE);
    return b;
}

inline Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What the library sends at open: BINARY and SGA both ways, COM-PORT-OPTION,
// then rate, 8 data bits, no parity, one stop bit.
inline Bytes negotiation(uint32_t rate) {
    return joined({{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44},
                   com_port(1, be32(rate)),
                   com_port(2, {8}),
                   com_port(3, {1}),
                   com_port(4, {1})});
}

// What a server answers to our settings, rate as given.
inline Bytes answers(uint32_t rate) {
    return joined({{IAC, WILL, 1, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 44},
                   com_port(101, be32(rate)),
                   com_port(102, {8}),
                   com_port(103, {1}),
                   com_port(104, {1})});
}

} // namespace nettest
