#include "telnet.h"

namespace kestrel::telnet {

size_t escape(const uint8_t* in, size_t n, uint8_t* out) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        out[k++] = in[i];
        if (in[i] == iac) out[k++] = iac;
    }
    return k;
}

size_t com_port_command(uint8_t code, const uint8_t* value, size_t n, uint8_t* out) {
    size_t k = 0;
    out[k++] = iac;
    out[k++] = sb;
    out[k++] = opt_com_port;
    out[k++] = code;
    // Only the value is escaped, the framing must stay raw: a value of one 0xFF gives 6 + 2 = 8
    // bytes.
    k += escape(value, n, out + k);
    out[k++] = iac;
    out[k++] = se;
    return k;
}

size_t answer(uint8_t verb, uint8_t option, uint8_t out[3]) {
    uint8_t refusal = 0;
    if (verb == will && option != opt_binary && option != opt_sga) refusal = dont;
    if (verb == do_ && option != opt_binary && option != opt_sga && option != opt_com_port)
        refusal = wont;
    if (refusal == 0) return 0;
    out[0] = iac;
    out[1] = refusal;
    out[2] = option;
    return 3;
}

Event Decoder::feed(uint8_t byte, uint8_t* out) {
    switch (state) {
    case State::plain:
        if (byte == iac) {
            state = State::after_iac;
            return Event::none;
        }
        *out = byte;
        return Event::data;
    case State::after_iac:
        if (byte == iac) {
            state = State::plain;
            *out = iac;
            return Event::data;
        }
        if (byte >= will) {
            verb = byte;
            state = State::want_option;
        } else if (byte == sb) {
            subneg_len = 0;
            subneg_wire = 0;
            state = State::in_subneg;
        } else {
            state = State::plain; // NOP, GA, a stray SE...: nothing to keep
        }
        return Event::none;
    case State::want_option:
        option = byte;
        state = State::plain;
        return Event::option;
    case State::in_subneg:
        if (++subneg_wire > max_subneg_wire) {
            state = State::plain;
            return Event::none;
        }
        if (byte == iac) {
            state = State::in_subneg_iac;
            return Event::none;
        }
        break;
    case State::in_subneg_iac:
        ++subneg_wire;
        if (byte == se) {
            state = State::plain;
            return Event::subneg;
        }
        state = State::in_subneg;
        if (byte != iac) return Event::none; // not allowed there: dropped
        break;
    }
    if (subneg_len < max_subneg) subneg[subneg_len++] = byte;
    return Event::none;
}

} // namespace kestrel::telnet
