#include "transaction.h"

#include "frame.h"
#include "kestrel.h"
#include "port_handles.h"
#include "trace.h"
#include "transport.h"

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

} // namespace

uint16_t check_reply(const uint8_t* reply, const Exchange& x) {
    if (reply[0] != '~') return 3;
    if (reply[3] != '0' || reply[4] != '0') {
        if (x.status == Status::fixed) return 3;
        uint8_t status = 0;
        if (AscToHex(reinterpret_cast<const char*>(reply + 3), &status, 1) != 0) return 3;
        return status;
    }
    if (x.m > 0 && AscToHex(reinterpret_cast<const char*>(reply + 7), x.dest, x.m) != 0) return 1;
    return 0;
}

uint16_t transact(int32_t port, const Exchange& x) {
    port_entry entry{};
    if (port_handle_get(port, &entry) != 0) {
        errno = EBADF;
        return 1;
    }

    uint8_t reply[frame_length(max_reply_data)];
    memset(reply, 0xCC, sizeof reply);

    // What waits in the input now is an earlier reply that came too late or
    // twice; read as this one's, it would pass as this call's data.
    if (port_discard(port) != 0) return 1;

    char frame[frame_length(max_frame_data)];
    make_frame(x.command, x.n, x.data, frame);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame);
    const uint32_t sent = frame_length(x.n);
    const uint32_t want = frame_length(x.m);

    const char* trace = kestrel_trace_target();
    const uint64_t began = trace != nullptr ? kestrel_trace_clock_us() : 0;
    const uint8_t written = port_write(port, bytes, sent);
    if (trace != nullptr) {
        const uint64_t t = kestrel_trace_clock_us() - began;
        char shown[sizeof frame];
        memcpy(shown, frame, sent);
        hide_secret(x, shown);
        kestrel_trace_tx(trace, port, t, written, reinterpret_cast<const uint8_t*>(shown), sent);
        if (written != 0) kestrel_trace_rx(trace, port, t, want, 0, not_read, reply);
    }
    if (written != 0) return 1;

    uint32_t got = 0;
    const uint8_t read = port_read_counted(port, reply, want, &got);
    if (trace != nullptr)
        kestrel_trace_rx(trace, port, kestrel_trace_clock_us() - began, want, got, read, reply);
    if (read != 0) return 1;
    return check_reply(reply, x);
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
