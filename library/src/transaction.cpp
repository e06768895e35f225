// The transaction and how a handle gets back in step.
//
// The reader answers the frames it receives in order, one reply each or none
// (a frame it drops). Replies carry no command, so after a call that got no
// whole reply (or a fresh PortOpen: an earlier program may have left a reply
// on its way) the line may be behind: the next reply on it may be an earlier
// frame's. Only what the library sent itself can tell: before the call's own
// frame it sends a probe, a read of the reader's EEPROM block 0 (no side
// effect) whose reply is of a length no late reply around it has, and reads
// whole frames until that reply has come. Whatever came before it was late.
//
// The states of a handle (its mark in the handle table) and their moves:
//
//   state             the call starts with          then                         next state
//   in step           dropping the input            a whole reply, nothing after in step
//                                                   anything else (fails)        behind
//   behind            dropping the input, a probe   the probe's reply            in step; the call
//                                                                                goes on
//                                                   no reply within the wait     probing
//                                                   (fails)
//   probing (k)       reading frames (no drop)      the probe's reply            in step; the call
//                                                                                goes on
//                                                   other replies only (fails)   probing
//                                                   silence all the wait (fails) behind
//   behind, probing   as above                      a refusal, then quiet        refuses probes;
//                                                                                the call goes on
//   refuses probes    draining until quiet; after   quiet after the reply        in step (still
//                     the reply it listens once                                  refuses probes)
//                     more                          bytes after the reply        behind (fails)
//
// Never more than one probe is outstanding: a call whose probe went unanswered
// leaves it to the next call to wait for that reply first. The probe's count
// changes from try to try, and is never 0, 4 or 8 (reply lengths of 10 and 18,
// the commonest, and a whole block's) nor the call's own, nor the last one tried.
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

// The recovery's windows. The probe's reply is waited for as long as any
// reply; a reader that refuses the probe must then stay quiet this long.
constexpr int probe_wait_ms = 1000;
constexpr int refusal_quiet_ms = 100;
// Without a probe: the line must be quiet this long before the frame and
// after the reply, and is drained for at most drain_limit_ms.
constexpr int quiet_ms = 100;
constexpr int drain_limit_ms = 1000;

// The handle's mark: 0 in step; probing: the count of the outstanding probe;
// behind: the count last tried (or of the failed call), so the next differs.
constexpr uint8_t mark_probing = 0x80;
constexpr uint8_t mark_refuses = 0x40; // kept by every state
constexpr uint8_t mark_behind = 0x20;
constexpr uint8_t mark_count = 0x0F;

bool is_probing(uint8_t mark) {
    return (mark & mark_probing) != 0;
}
bool is_in_step(uint8_t mark) {
    return (mark & ~mark_refuses) == 0;
}

// The probe's counts, in the order they are tried (a fresh handle's mark is 1).
constexpr uint8_t probe_counts[] = {7, 6, 5, 3, 2, 1};
constexpr uint8_t probe_block = 0, probe_offset = 0;

uint8_t next_probe_count(uint8_t last, uint16_t own) {
    constexpr unsigned n = sizeof probe_counts;
    unsigned at = 0;
    for (unsigned i = 0; i < n; ++i)
        if (probe_counts[i] == last) at = i + 1;
    for (unsigned i = 0; i < n; ++i) {
        const uint8_t k = probe_counts[(at + i) % n];
        if (k != own && k != last) return k;
    }
    return probe_counts[0];
}

void set_mark(int32_t port, uint8_t mark) {
    port_handle_set_out_of_step(port, mark);
}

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
        return x.sent_count > 0 && x.sent[0] == KESTREL_EM4469_PASSWORD_BLOCK ? 1 : -1;
    default:
        return -1;
    }
}

// The bytes as the trace shows them: the secret part of the frame as '*',
// over the frame itself and over every echo of it among received bytes (a
// half-duplex line hears the host's own frame). Returns shown.
const uint8_t* masked(const Exchange& x, const char* frame, const uint8_t* bytes, uint32_t n,
                      uint8_t* shown) {
    memcpy(shown, bytes, n);
    const int clear = clear_prefix(x);
    if (clear < 0) return shown;
    const uint32_t from = data_at + 2u * static_cast<uint32_t>(clear);
    const uint32_t to = data_at + 2u * x.sent_count + checksum_length; // not the CR
    for (uint32_t k = 0; k + from <= n; ++k) {
        if (memcmp(shown + k, frame, from) != 0) continue;
        for (uint32_t i = k + from; i < k + to && i < n; ++i)
            shown[i] = '*';
    }
    return shown;
}

// One call on one handle: what its steps share.
struct Call {
    int32_t port;
    Line line;
    const char* trace;
    uint64_t began_us;
    unsigned by_library;

    uint64_t now_us() const { return trace != nullptr ? kestrel_trace_clock_us() : 0; }
};

uint8_t write_traced(Call& c, const Exchange& x, const char* frame) {
    const uint32_t sent = frame_length(x.sent_count);
    c.began_us = c.now_us();
    const uint8_t written = line_write(c.line, reinterpret_cast<const uint8_t*>(frame), sent);
    if (c.trace == nullptr) return written;
    const int error = errno;
    uint8_t shown[frame_length(max_frame_data)];
    const uint64_t us = c.now_us() - c.began_us;
    kestrel_trace_tx(c.trace, c.port, c.line.com, c.by_library, us, written,
                     masked(x, frame, reinterpret_cast<const uint8_t*>(frame), sent, shown), sent);
    if (written != 0)
        kestrel_trace_rx(c.trace, c.port, c.line.com, c.by_library, us, frame_length(x.back_count),
                         0, not_read, shown);
    errno = error;
    return written;
}

void trace_read(const Call& c, const Exchange& x, const char* frame, uint32_t want,
                const uint8_t* bytes, uint32_t got, uint8_t result) {
    if (c.trace == nullptr) return;
    const int error = errno;
    uint8_t shown[4 * frame_length(max_reply_data)];
    if (got > sizeof shown) got = sizeof shown;
    kestrel_trace_rx(c.trace, c.port, c.line.com, c.by_library, c.now_us() - c.began_us, want, got,
                     result, masked(x, frame, bytes, got, shown));
    errno = error;
}

int64_t now_ms() {
    return static_cast<int64_t>(kestrel_trace_clock_us() / 1000);
}

int left_ms(int64_t deadline) {
    const int64_t left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads one frame into buffer: its header (from its last "~" on: bytes before
// it are dropped, as a "~" starts every frame), then as much as its length
// field says, at most cap; *got bytes of it are in buffer already. 0 with
// *got the bytes (a whole frame or not), or the failure of the read.
uint8_t read_one_frame(const Line& line, uint8_t* buffer, uint32_t cap, int64_t deadline,
                       uint32_t* got) {
    uint8_t r = 0;
    for (;;) {
        const uint32_t had = *got;
        r = line_read_within(line, buffer + had, header_length - had, left_ms(deadline), false,
                             got);
        *got += had;
        uint32_t start = *got;
        while (start > 0 && buffer[start - 1] != '~')
            --start;
        if (start == 0) return r; // no frame begins here
        if (start > 1) {
            *got -= start - 1;
            memmove(buffer, buffer + start - 1, *got);
        }
        if (r != 0 || *got == header_length) break;
    }
    if (r != 0) return r;
    uint32_t length = announced_length(buffer, *got);
    if (length == 0) return 0; // a length field that is not hex: no frame
    if (length > cap) length = cap;
    uint32_t more = 0;
    r = line_read_within(line, buffer + header_length, length - header_length, left_ms(deadline),
                         false, &more);
    *got += more;
    return r;
}

// What the probe's reply must be: whole, status "00", its own length.
bool probe_reply(const uint8_t* frame, uint32_t got, uint8_t count) {
    uint8_t data[max_reply_data] = {};
    const Exchange probe{cmd_eeprom_read, nullptr, 0, data, count, StatusReport::as_status_byte};
    return got == frame_length(count) && check_reply(frame, got, probe).result == 0;
}

// A whole reply with a status other than "00", of status only or of the
// probe's length: how a reader refuses.
bool refusal(const uint8_t* frame, uint32_t got, uint8_t count) {
    uint8_t data[max_reply_data] = {};
    const uint16_t back = got == frame_length(0) ? 0 : count;
    const Exchange probe{cmd_eeprom_read, nullptr, 0, data, back, StatusReport::as_status_byte};
    if (got != frame_length(back)) return false;
    const Verdict v = check_reply(frame, got, probe);
    return v.in_step && v.result != 0;
}

// The bytes of a probe's wait, for its trace line: the latest that fit.
struct Seen {
    uint8_t bytes[4 * frame_length(max_reply_data)];
    uint32_t n = 0;
    void add(const uint8_t* more, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            if (n == sizeof bytes) memmove(bytes, bytes + 1, --n);
            bytes[n++] = more[i];
        }
    }
};

enum class Probe { answered, refused, unanswered, lost, failed };

// Frames are read and dropped until the probe of this count has answered, or
// refused (a status reply, and nothing after it), or the wait ends.
Probe await_probe(Call& c, const Exchange& probe, const char* frame) {
    const uint8_t count = static_cast<uint8_t>(probe.back_count);
    const int64_t deadline = now_ms() + probe_wait_ms;
    Seen seen;
    Probe outcome = Probe::unanswered;
    uint8_t r = 0;
    uint8_t f[4 * frame_length(max_reply_data)];
    uint32_t got = 0; // a byte that came after a refusal starts the next frame
    while (outcome == Probe::unanswered) {
        r = read_one_frame(c.line, f, sizeof f, deadline, &got);
        seen.add(f, got);
        if (r != 0 && r != 4) {
            outcome = Probe::failed;
        } else if (probe_reply(f, got, count)) {
            outcome = Probe::answered;
        } else if (refusal(f, got, count)) {
            uint32_t more = 0;
            const uint8_t q = line_read_within(c.line, f, 1, refusal_quiet_ms, false, &more);
            if (q == 4 && more == 0) outcome = Probe::refused; // else a late reply's refusal
            if (q != 0 && q != 4) outcome = Probe::failed;
            got = more;
            continue;
        }
        got = 0;
        if (outcome == Probe::unanswered && left_ms(deadline) == 0) break;
    }
    const int error = outcome == Probe::unanswered ? ETIMEDOUT : errno;
    trace_read(c, probe, frame, frame_length(count), seen.bytes, seen.n,
               outcome == Probe::unanswered ? 4 : r);
    errno = error;
    // A line silent for the whole wait has no reply on its way: the reader
    // dropped the probe (or never answers one).
    if (outcome == Probe::unanswered && seen.n == 0) return Probe::lost;
    return outcome;
}

// Sends a probe (unless one is outstanding) and waits for its reply. 0 the
// handle is in step; 1 the call fails (errno).
uint8_t get_in_step(Call& c, const Exchange& x) {
    const uint8_t mark = c.line.out_of_step;
    const uint8_t keep = mark & mark_refuses;
    uint8_t count = static_cast<uint8_t>(mark & mark_count);
    if (!is_probing(mark)) count = next_probe_count(count, x.back_count);
    const uint8_t request[3] = {probe_block, probe_offset, count};
    const Exchange probe{cmd_eeprom_read, request, 3, nullptr, count, StatusReport::as_three};
    char frame[frame_length(3)];
    make_frame(probe.command, probe.sent_count, probe.sent, frame);
    c.by_library = 1;
    if (!is_probing(mark)) {
        if (line_discard(c.line) != 0) return 1;
        if (write_traced(c, probe, frame) != 0) return 1;
        set_mark(c.port, keep | mark_probing | count);
    } else {
        c.began_us = c.now_us();
    }
    const Probe outcome = await_probe(c, probe, frame);
    c.by_library = 0;
    switch (outcome) {
    case Probe::answered:
        set_mark(c.port, keep);
        c.line.out_of_step = keep;
        return 0;
    case Probe::refused:
        set_mark(c.port, mark_refuses | mark_behind | count);
        c.line.out_of_step = mark_refuses | mark_behind | count;
        return 0;
    case Probe::unanswered: // replies are coming: the probe's is behind them
        return 1;
    case Probe::lost:
        // A call that sent the probe leaves it to the next to wait for its
        // reply; one that waited in vain on a silent line lets the next send
        // another.
        if (is_probing(mark)) set_mark(c.port, keep | mark_behind | count);
        return 1;
    case Probe::failed:
        return 1;
    }
    return 1;
}

// The input cleared for the frame: dropped, or first drained until quiet on a
// handle whose reader refuses probes; or the handle got back in step by a probe.
uint8_t clear_input(Call& c, const Exchange& x) {
    const uint8_t mark = c.line.out_of_step;
    if (is_in_step(mark)) return line_discard(c.line);
    if ((mark & mark_refuses) == 0 || is_probing(mark)) {
        if (get_in_step(c, x) != 0) return 1;
        if (is_in_step(c.line.out_of_step)) return line_discard(c.line);
    }
    uint32_t dropped = 0;
    return line_drain(c.line, quiet_ms, drain_limit_ms, &dropped);
}

// Reads the call's reply: it ends with the frame its length field announces.
// *got is the reply's characters, *after those that came with it past its end.
uint8_t read_reply(Call& c, const Exchange& x, const char* frame, uint8_t* reply, uint32_t* got,
                   uint32_t* after) {
    const uint32_t want = frame_length(x.back_count);
    const uint8_t r = line_read_within(c.line, reply, want, read_wait_ms, true, got);
    trace_read(c, x, frame, want, reply, *got, r);
    const uint32_t length = announced_length(reply, *got);
    *after = 0;
    if (length != 0 && *got > length) {
        *after = not_filler(reply + length, *got - length);
        *got = length;
    }
    return r;
}

// Nothing but line filler may follow the reply: bytes already waiting mean
// that it was an earlier frame's, or sent twice. On a handle whose reader
// refuses probes the line must stay quiet a while longer.
uint8_t confirm_in_step(Call& c, uint32_t after) {
    uint32_t waiting = after;
    if (line_take_waiting(c.line, &waiting) != 0) return 1;
    if (waiting == 0 && !is_in_step(c.line.out_of_step)) {
        if (line_drain(c.line, quiet_ms, drain_limit_ms, &waiting) != 0) return 1;
    }
    if (waiting > 0) {
        errno = ENOMSG;
        return 1;
    }
    return 0;
}

// The handle is out of step from now on; the next probe avoids the count of
// this call's reply, which may still come.
uint16_t lost_step(const Call& c, const Exchange& x, int error, uint16_t result) {
    const uint8_t own = x.back_count <= mark_count ? static_cast<uint8_t>(x.back_count) : 0;
    set_mark(c.port, (c.line.out_of_step & mark_refuses) | mark_behind | own);
    return fail(error, result);
}

} // namespace

uint16_t fail(int error, uint16_t result) {
    errno = error;
    return result;
}

uint16_t transact(int32_t port, const Exchange& x) {
    const int saved = errno;
    Call c{port, {}, kestrel_trace_target(), 0, 0};
    if (port_line(port, &c.line) != 0) return 1; // EBADF
    // The daemon runs this transaction on its real line.
    if (c.line.kind == PortKind::kestreld) return kestreld_transact(c.line, x);
    if (clear_input(c, x) != 0) return 1;

    char frame[frame_length(max_frame_data)];
    make_frame(x.command, x.sent_count, x.sent, frame);
    if (write_traced(c, x, frame) != 0) return lost_step(c, x, errno, 1);

    uint8_t reply[frame_length(max_reply_data)];
    memset(reply, 0xCC, sizeof reply);
    uint32_t got = 0, after = 0;
    if (read_reply(c, x, frame, reply, &got, &after) != 0) return lost_step(c, x, errno, 1);

    // Decoded aside: a reply found to be an earlier frame's reaches no buffer.
    uint8_t decoded[max_reply_data];
    Exchange aside = x;
    if (x.back_count > 0) aside.back = static_cast<uint8_t*>(memcpy(decoded, x.back, x.back_count));
    const Verdict v = check_reply(reply, got, aside);
    if (!v.in_step) return lost_step(c, x, v.error, v.result);
    if (confirm_in_step(c, after) != 0) return lost_step(c, x, errno, 1);
    if (!is_in_step(c.line.out_of_step)) set_mark(port, c.line.out_of_step & mark_refuses);
    if (x.back_count > 0) memcpy(x.back, decoded, x.back_count);
    return v.result != 0 ? fail(v.error, v.result) : fail(saved, 0);
}

uint16_t send_only(int32_t port, uint8_t command, const uint8_t* bytes, uint16_t count) {
    return transact(port, {command, bytes, count, nullptr, 0, StatusReport::as_three});
}

uint16_t send_number_and_four(int32_t port, uint8_t command, uint8_t number,
                              const uint8_t data[4]) {
    uint8_t bytes[5] = {number};
    memcpy(bytes + 1, data, 4);
    return send_only(port, command, bytes, 5);
}

} // namespace kestrel
