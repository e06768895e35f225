// EM4469 blocks and login, and the H4100 read: one transaction each.
#include "frame.h"
#include "kestrel.h"
#include "transaction.h"

using namespace kestrel;

namespace {

bool em4469_data_block(uint8_t block) {
    return block >= KESTREL_EM4469_FIRST_DATA_BLOCK && block <= KESTREL_EM4469_LAST_DATA_BLOCK;
}

// Block 2 (the password) is write-only, blocks 0 and 1 read-only, block 3 neither.
bool em4469_readable(uint8_t block) {
    return block <= 1 || em4469_data_block(block);
}
bool em4469_writable(uint8_t block) {
    return block == KESTREL_EM4469_PASSWORD_BLOCK || em4469_data_block(block);
}

} // namespace

extern "C" uint16_t KESTREL_CALL Em4469_ReadBlock(int32_t port, uint32_t block, uint8_t data[4]) {
    const uint8_t b = static_cast<uint8_t>(block);
    if (!em4469_readable(b)) return 1;
    return transact(port, {cmd_em4469_read, &b, 1, data, 4, Status::fixed});
}

extern "C" uint16_t KESTREL_CALL Em4469_WriteBlock(int32_t port, uint32_t block,
                                                   const uint8_t data[4]) {
    const uint8_t b = static_cast<uint8_t>(block);
    if (!em4469_writable(b)) return 1;
    return send_number_and_four(port, cmd_em4469_write, b, data);
}

extern "C" uint16_t KESTREL_CALL Em4469_Login(int32_t port, const uint8_t password[4]) {
    return send_only(port, cmd_em4469_login, password, 4);
}

extern "C" uint16_t KESTREL_CALL read_h4100(int32_t port, uint8_t data[4]) {
    return transact(port, {cmd_h4100_read, nullptr, 0, data, 4, Status::fixed});
}
