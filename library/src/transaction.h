// The one command/reply exchange that every reader operation runs.
#ifndef KESTREL_TRANSACTION_H
#define KESTREL_TRANSACTION_H

#include "kestrel.h"

#include <errno.h>
#include <stdint.h>

namespace kestrel {

// Longest reply any operation reads: 10 + 2 * 8 EEPROM bytes.
inline constexpr uint16_t max_reply_data = KESTREL_EEPROM_BLOCK_SIZE;

// How a status field other than "00" is reported.
enum class StatusReport : uint8_t {
    as_three,       // always 3
    as_status_byte, // the status byte itself, or 3 when it is not two hex digits
};

struct Exchange {
    uint8_t command;            // index into command_codes
    const uint8_t* sent;        // the data bytes sent (may be null when sent_count is 0)
    uint16_t sent_count;        // how many
    uint8_t* back;              // room for the reply's data bytes (null when back_count is 0)
    uint16_t back_count;        // how many the reply carries, at most max_reply_data
    StatusReport status_report; // what a status other than "00" gives
};

// Unknown handle: 1 (EBADF) and no system call. Else, as its steps: clear the
// input (or get back in step first, see transaction.cpp), send, read the
// reply (up to 10 + 2 * back_count characters, ending early once it is a whole
// frame), examine it, confirm that nothing else waits; traced when
// KESTREL_TRACE is set. Results as check_reply gives them, or 1 for a failed
// write or read (ETIMEDOUT, the system's errno), a late reply on the line
// (ENOMSG) or a line that never went quiet. errno names the cause of every
// failure and is left alone on success.
uint16_t transact(int32_t port, const Exchange& x);

// The result of a failure, with errno set to error.
uint16_t fail(int error, uint16_t result);

// An argument refused before anything was sent: result, with errno EINVAL.
inline uint16_t refuse_argument(uint16_t result) {
    return fail(EINVAL, result);
}

// A transaction that sends count bytes and gets no data back (status always 3).
uint16_t send_only(int32_t port, uint8_t command, const uint8_t* bytes, uint16_t count);

// The same for a word or block number followed by its four data bytes.
uint16_t send_number_and_four(int32_t port, uint8_t command, uint8_t number, const uint8_t data[4]);

// The read and write of a block or word the caller names: the number is taken
// as its low byte, and one that in_range refuses gets 1 with nothing sent.
template <class InRange>
uint16_t read_numbered(int32_t port, uint8_t command, uint32_t number, InRange in_range,
                       uint8_t data[4], StatusReport report) {
    const uint8_t n = static_cast<uint8_t>(number);
    if (!in_range(n)) return refuse_argument(1);
    return transact(port, {command, &n, 1, data, 4, report});
}

template <class InRange>
uint16_t write_numbered(int32_t port, uint8_t command, uint32_t number, InRange in_range,
                        const uint8_t data[4]) {
    const uint8_t n = static_cast<uint8_t>(number);
    if (!in_range(n)) return refuse_argument(1);
    return send_number_and_four(port, command, n, data);
}

// What the examination of a reply found.
struct Verdict {
    uint16_t result;
    int error;    // errno of a failure: EBADMSG, EPROTO or EPERM; 0 on success
    bool in_step; // a whole frame this call can have caused: the line is in step
};

// The examination of a reply of got characters already read (prefilled with
// 0xCC beyond them), in the classic order: "~", the status field, the decode
// of the data field; then the whole frame (length field, checksum, final CR),
// which only turns a success into 3. x.back gets the decoded bytes on success,
// and those before the first pair that is not hex on result 1; nothing else.
// Exposed so that it can be tested and fuzzed.
Verdict check_reply(const uint8_t* reply, uint32_t got, const Exchange& x);

} // namespace kestrel

#endif
