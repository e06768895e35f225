// The one command/reply exchange that every reader operation runs.
#ifndef KESTREL_TRANSACTION_H
#define KESTREL_TRANSACTION_H

#include "kestrel.h"

#include <stdint.h>

namespace kestrel {

// Longest reply any operation reads: 10 + 2 * 8 EEPROM bytes.
inline constexpr uint16_t max_reply_data = KESTREL_EEPROM_BLOCK_SIZE;

// How a status field other than "00" is reported.
enum class Status : uint8_t {
    fixed,  // always 3
    reader, // the status byte itself, or 3 when it is not two hex digits
};

struct Exchange {
    uint8_t command;     // index into command_codes
    const uint8_t* data; // the n bytes sent (may be null when n is 0)
    uint16_t n;
    uint8_t* dest; // room for the m reply data bytes (may be null when m is 0)
    uint16_t m;    // at most max_reply_data
    Status status;
};

// Unknown handle: 1 (EBADF) and no system call. Else prefill 0xCC, discard
// pending input (drain it until quiet when the handle is out of step), build,
// write, read 10 + 2m, examine the reply whole, decode; traced when
// KESTREL_TRACE is set. 0 success; 1 transport failure, late reply on the line
// (ENOMSG) or data field not hex (bytes before the bad pair are in dest);
// 3 bad reply (not "~", cut short, checksum, length field, final CR, status
// not hex) or status not "00" with fixed status; else the reader status.
// errno names the cause of every failure and is left alone on success.
uint16_t transact(int32_t port, const Exchange& x);

// An argument refused before anything was sent: result, with errno EINVAL.
uint16_t refused(uint16_t result);

// A transaction that sends n bytes and gets no data back (status always 3).
uint16_t send_only(int32_t port, uint8_t command, const uint8_t* bytes, uint16_t n);

// The same for a word or block number followed by its four data bytes.
uint16_t send_number_and_four(int32_t port, uint8_t command, uint8_t number, const uint8_t data[4]);

// The read and write of a block or word the caller names: the number is taken
// as its low byte, and one that in_range refuses gets 1 with nothing sent.
template <class InRange>
uint16_t read_numbered(int32_t port, uint8_t command, uint32_t number, InRange in_range,
                       uint8_t data[4], Status status) {
    const uint8_t n = static_cast<uint8_t>(number);
    if (!in_range(n)) return refused(1);
    return transact(port, {command, &n, 1, data, 4, status});
}

template <class InRange>
uint16_t write_numbered(int32_t port, uint8_t command, uint32_t number, InRange in_range,
                        const uint8_t data[4]) {
    const uint8_t n = static_cast<uint8_t>(number);
    if (!in_range(n)) return refused(1);
    return send_number_and_four(port, command, n, data);
}

// The examination of a reply of got characters already read (prefilled with
// 0xCC beyond them): the steps after the read. dest is written only by the
// decode, and only when the frame is intact with status "00". *error gets the
// errno of a failure (EBADMSG, EPROTO or EPERM). Exposed so that it can be
// tested and fuzzed.
uint16_t check_reply(const uint8_t* reply, uint32_t got, const Exchange& x, int* error);

} // namespace kestrel

#endif
