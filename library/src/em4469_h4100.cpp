// EM4469 blocks and login, and the H4100 read: one transaction each.
#include "frame.h"
#include "kestrel.h"
#include "transaction.h"

using namespace kestrel;

extern "C" uint16_t KESTREL_CALL Em4469_ReadBlock(int32_t port, uint32_t block, uint8_t data[4]) {
    return read_numbered(port, cmd_em4469_read, block, kestrel_em4469_readable, data,
                         StatusReport::as_three);
}

extern "C" uint16_t KESTREL_CALL Em4469_WriteBlock(int32_t port, uint32_t block,
                                                   const uint8_t data[4]) {
    return write_numbered(port, cmd_em4469_write, block, kestrel_em4469_writable, data);
}

extern "C" uint16_t KESTREL_CALL Em4469_Login(int32_t port, const uint8_t password[4]) {
    // The request is the four password bytes alone, with no block number in front.
    return send_only(port, cmd_em4469_login, password, 4);
}

extern "C" uint16_t KESTREL_CALL read_h4100(int32_t port, uint8_t data[4]) {
    return transact(port, {cmd_h4100_read, nullptr, 0, data, 4, StatusReport::as_three});
}
