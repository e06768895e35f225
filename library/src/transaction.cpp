#include "transaction.h"

#include "frame.h"
#include "kestrel.h"
#include "port_handles.h"
#include "trace.h"
#include "transport.h"
#include "transport_kestreld.h"

#include <errno.h>
#include <string.h>

namespace kestrel {

namespace {

// The trace's result for a read that was not made because the write failed.
constexpr unsigned not_read = 9;

// Data bytes of x that are not secret, or -1 when none is: passwords go to a
// trace file as '*', and the checksum with them, which would give them away.
int clear_prefix(const Exchange& x) {
    switch (x.command) {
    case cmd_h4150_login:
    case cmd_h4150_password:
    case cmd_em4469_login:
        return 0;
    case cmd_em4469_write: // block 2 holds the tag's password
        return x.n > 0 && x.data[0] == KESTREL_EM4469_PASSWORD_BLOCK ? 1 : -1;
    default:
        return -1;
    }
}

// The frame as the trace shows it.
void hide_secret(const Exchange& x, char* frame) {
    const int clear = clear_prefix(x);
    if (clear < 0) return;
    const uint32_t from = 7u + 2u * static_cast<uint32_t>(clear);
    const uint32_t to = 7u + 2u * x.n + 2u; // data and checksum, not the CR
    memset(frame + from, '*', to - from);
}

// A line quiet this long has nothing more on its way: a reply is sent in one
// piece, and 100 ms is the read's own gap between characters.
constexpr int quiet_ms = read_interval_ms;
// A line that never goes quiet is not waited on for longer than a read.
constexpr int drain_limit_ms = read_wait_ms;

// The handle may be one reply behind from now on.
uint16_t out_of_step(int32_t port, int error, uint16_t result) {
    port_handle_set_out_of_step(port, 1);
    errno = error;
    return result;
}

// The mask of the tx line, over every echo of the frame in what came back (a
// half-duplex line hears the host's own frame).
void hide_echoed_secret(const Exchange& x, const char* frame, uint8_t* bytes, uint32_t got) {
    const int clear = clear_prefix(x);
    if (clear < 0) return;
    const uint32_t from = 7u + 2u * static_cast<uint32_t>(clear);
    const uint32_t to = 7u + 2u * x.n + 2u;
    for (uint32_t k = 0; k + from <= got; ++k) {
        if (memcmp(bytes + k, frame, from) != 0) continue;
        for (uint32_t i = k + from; i < k + to && i < got; ++i)
            bytes[i] = '*';
    }
}

} // namespace

uint16_t refused(uint16_t result) {
    errno = EINVAL;
    return result;
}

// Out of step (a call before got no complete reply): that reply may still be
// on its way, and the reader answers every frame in order, so before the
// frame the line is drained until it has been quiet for 100 ms, and after the
// reply it must stay quiet for 100 ms more; bytes then mean that this reply
// was an earlier frame's and the next one is on its way: the call fails
// (ENOMSG) with the line drained again. One clean exchange clears the mark.
uint16_t transact(int32_t port, const Exchange& x) {
    const int saved = errno;
    Line line;
    if (port_line(port, &line) != 0) return 1;
    // The daemon runs this transaction on its real line.
    if (line.kind == PortKind::kestreld) return kestreld_transact(line, x);
    const bool behind = line.out_of_step;

    uint8_t reply[frame_length(max_reply_data)];
    memset(reply, 0xCC, sizeof reply);

    // What waits in the input now is an earlier reply that came too late or
    // twice; read as this one's, it would pass as this call's data.
    uint32_t dropped = 0;
    if (behind ? line_drain(line, quiet_ms, drain_limit_ms, &dropped) != 0
               : line_discard(line) != 0)
        return 1;

    char frame[frame_length(max_frame_data)];
    make_frame(x.command, x.n, x.data, frame);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    const uint32_t sent = frame_length(x.n);
    const uint32_t want = frame_length(x.m);

    // Both times are the line's alone: the trace's own writing is left out.
    const char* trace = kestrel_trace_target();
    const uint64_t began = trace != nullptr ? kestrel_trace_clock_us() : 0;
    const uint8_t written = line_write(line, bytes, sent);
    const uint64_t write_us = trace != nullptr ? kestrel_trace_clock_us() - began : 0;
    if (trace != nullptr) {
        const int error = errno;
        char shown[sizeof frame];
        memcpy(shown, frame, sent);
        hide_secret(x, shown);
        kestrel_trace_tx(trace, port, line.com, write_us, written,
                         reinterpret_cast<const uint8_t*>(shown), sent);
        if (written != 0)
            kestrel_trace_rx(trace, port, line.com, write_us, want, 0, not_read, reply);
        errno = error;
    }
    if (written != 0) return out_of_step(port, errno, 1);

    uint32_t got = 0;
    const uint64_t read_began = trace != nullptr ? kestrel_trace_clock_us() : 0;
    const uint8_t read = line_read(line, reply, want, &got);
    if (trace != nullptr) {
        const int error = errno;
        const uint64_t us = write_us + (kestrel_trace_clock_us() - read_began);
        uint8_t shown[sizeof reply];
        memcpy(shown, reply, got);
        hide_echoed_secret(x, frame, shown, got);
        kestrel_trace_rx(trace, port, line.com, us, want, got, read, shown);
        errno = error;
    }
    if (read != 0) return out_of_step(port, errno, 1);

    // Decoded aside first: while behind, a reply that turns out to be an
    // earlier frame's must not reach the caller's buffer.
    uint8_t decoded[max_reply_data];
    const bool keep = x.m > 0 && x.dest != nullptr;
    if (keep) memcpy(decoded, x.dest, x.m);
    Exchange aside = x;
    if (keep) aside.dest = decoded;
    int error = 0;
    const uint16_t result = check_reply(reply, got, aside, &error);
    // A refusal and data that are not hex came in a whole frame: in step.
    if (result != 0 && error != EPERM && result != 1) return out_of_step(port, error, result);
    if (behind) {
        if (line_drain(line, quiet_ms, drain_limit_ms, &dropped) != 0)
            return out_of_step(port, errno, 1);
        if (dropped > 0) return out_of_step(port, ENOMSG, 1);
        port_handle_set_out_of_step(port, 0);
    }
    if (keep) memcpy(x.dest, decoded, x.m);
    errno = result != 0 ? error : saved;
    return result;
}

uint16_t send_only(int32_t port, uint8_t command, const uint8_t* bytes, uint16_t n) {
    return transact(port, {command, bytes, n, nullptr, 0, Status::fixed});
}

uint16_t send_number_and_four(int32_t port, uint8_t command, uint8_t number,
                              const uint8_t data[4]) {
    uint8_t bytes[5] = {number};
    memcpy(bytes + 1, data, 4);
    return send_only(port, command, bytes, 5);
}

} // namespace kestrel
