// Telnet framing for the RFC 2217 (com port control) network ports: data
// escaping, the option answers we owe, and a decoder that takes commands and
// subnegotiations out of the data. Plain code, no I/O.
#ifndef KESTREL_TELNET_H
#define KESTREL_TELNET_H

#include <stddef.h>
#include <stdint.h>

namespace kestrel::telnet {

inline constexpr uint8_t se = 240;
inline constexpr uint8_t sb = 250;
inline constexpr uint8_t will = 251;
inline constexpr uint8_t wont = 252;
inline constexpr uint8_t do_ = 253;
inline constexpr uint8_t dont = 254;
inline constexpr uint8_t iac = 255;

inline constexpr uint8_t opt_binary = 0;
inline constexpr uint8_t opt_sga = 3;
inline constexpr uint8_t opt_com_port = 44;

// Com port option codes, client to server; the server answers with 100 + code.
inline constexpr uint8_t cpo_set_baudrate = 1;
inline constexpr uint8_t cpo_set_datasize = 2;
inline constexpr uint8_t cpo_set_parity = 3;
inline constexpr uint8_t cpo_set_stopsize = 4;
inline constexpr uint8_t cpo_purge_data = 12;
inline constexpr uint8_t cpo_server = 100;
inline constexpr uint8_t parity_none = 1;
inline constexpr uint8_t stop_one = 1;
inline constexpr uint8_t purge_receive = 1;

// Writes the n bytes to out with every 0xFF doubled; out has room for 2n.
// Returns the bytes written.
size_t escape(const uint8_t* in, size_t n, uint8_t* out);

// IAC SB 44 code value IAC SE, value escaped; out has room for 6 + 2 * n.
size_t com_port_command(uint8_t code, const uint8_t* value, size_t n, uint8_t* out);

// What we owe the server for its WILL, WONT, DO or DONT: IAC DONT/WONT option
// in out (3 bytes) for an option we did not offer, 0 bytes otherwise. We offer
// BINARY and SGA both ways and COM-PORT-OPTION from our side; refusing what the
// server already refused would start a loop.
size_t answer(uint8_t verb, uint8_t option, uint8_t out[3]);

// Longest subnegotiation kept (option, code, value); longer ones are cut.
inline constexpr size_t max_subneg = 16;
// A subnegotiation still open after this many bytes is given up, and what
// follows is data again: an IAC SB that never closes would otherwise swallow
// every later reply on the connection.
inline constexpr uint16_t max_subneg_wire = 512;

enum class Event : uint8_t {
    none,   // the byte belongs to a command not yet complete, or was dropped
    data,   // *out holds one data byte
    option, // verb and option are set
    subneg, // subneg[0..subneg_len) holds option, code and value
};

struct Decoder {
    enum class State : uint8_t { plain, after_iac, want_option, in_subneg, in_subneg_iac };
    State state = State::plain;
    uint8_t verb = 0;
    uint8_t option = 0;
    uint8_t subneg_len = 0;
    uint16_t subneg_wire = 0; // bytes since IAC SB
    uint8_t subneg[max_subneg] = {};

    // True when no command is half-way through.
    bool idle() const { return state == State::plain; }
    Event feed(uint8_t byte, uint8_t* out);
};

} // namespace kestrel::telnet

#endif
