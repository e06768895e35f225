// H4150 word access: one transaction each; words 1, 2, 32 and 33 are fixed numbers.
#include "h4150_words.h"

#include "frame.h"
#include "kestrel.h"
#include "transaction.h"

#include <string.h>

using namespace kestrel;

namespace {

// These four numbers lie outside user words 3 to 31 (0x20 is 32), so h4150_readable rejects them
// and their reads go through read_word instead of rd_h4150_block.
constexpr uint8_t protection_word = 0x01;
constexpr uint8_t control_word = 0x02;
constexpr uint8_t serial_word = 0x20;
constexpr uint8_t id_word = 0x21;

uint16_t read_word(int32_t port, uint8_t word, uint8_t data[4], StatusReport status) {
    return transact(port, {cmd_h4150_read, &word, 1, data, 4, status});
}

} // namespace

namespace kestrel {

bool h4150_readable(uint8_t word) {
    // Both ends are included. The parameter is eight bits wide, so a caller with a wider number
    // narrows it before this test.
    return word >= first_user_word && word <= last_user_word;
}

bool h4150_writable(uint8_t word) {
    return word >= first_writable_word && word <= last_user_word;
}

} // namespace kestrel

extern "C" uint16_t KESTREL_CALL rd_h4150_block(int32_t port, uint32_t word, uint8_t data[4]) {
    return read_numbered(port, cmd_h4150_read, word, h4150_readable, data,
                         StatusReport::as_status_byte);
}

extern "C" uint16_t KESTREL_CALL rdsn_h4150(int32_t port, uint8_t data[4]) {
    return read_word(port, serial_word, data, StatusReport::as_three);
}

extern "C" uint16_t KESTREL_CALL rdid_h4150(int32_t port, uint8_t data[4]) {
    return read_word(port, id_word, data, StatusReport::as_three);
}

extern "C" uint16_t KESTREL_CALL rdpw_h4150(int32_t port, uint8_t data[4]) {
    return read_word(port, protection_word, data, StatusReport::as_three);
}

extern "C" uint16_t KESTREL_CALL rdcw_h4150(int32_t port, uint8_t data[4]) {
    return read_word(port, control_word, data, StatusReport::as_three);
}

extern "C" uint16_t KESTREL_CALL write_h4150_block(int32_t port, uint32_t word,
                                                   const uint8_t data[4]) {
    // Passes h4150_writable, not h4150_readable: the two ranges share their upper end but each has
    // its own lower bound.
    return write_numbered(port, cmd_h4150_write, word, h4150_writable, data);
}

extern "C" uint16_t KESTREL_CALL write_h4150_ptword(int32_t port, const uint8_t data[4]) {
    // The word number is a constant here, so no range test is passed; the request is that number
    // followed by the four data bytes.
    return send_number_and_four(port, cmd_h4150_write, protection_word, data);
}

extern "C" uint16_t KESTREL_CALL write_h4150_ctword(int32_t port, const uint8_t data[4]) {
    return send_number_and_four(port, cmd_h4150_write, control_word, data);
}

extern "C" uint16_t KESTREL_CALL csc_h4150(int32_t port, const uint8_t password[4]) {
    // Sends the four password bytes with no word number, under the login command.
    return send_only(port, cmd_h4150_login, password, 4);
}

extern "C" uint16_t KESTREL_CALL write_h4150_password(int32_t port, const uint8_t first[4],
                                                      const uint8_t second[4]) {
    // Both values travel in one request, first in bytes 0 to 3 and second in bytes 4 to 7. They
    // are copied before anything is sent, so both pointers must refer to four readable bytes.
    uint8_t bytes[8];
    memcpy(bytes, first, 4);
    memcpy(bytes + 4, second, 4);
    return send_only(port, cmd_h4150_password, bytes, 8);
}
