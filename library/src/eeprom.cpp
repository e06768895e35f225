// The reader's own EEPROM: 32 blocks of 8 bytes, a run of bytes inside one block.
#include "frame.h"
#include "kestrel.h"
#include "transaction.h"

#include <string.h>

using namespace kestrel;

namespace {

constexpr uint8_t last_block = KESTREL_EEPROM_BLOCKS - 1;
constexpr uint32_t block_size = KESTREL_EEPROM_BLOCK_SIZE;
// Ties the three public constants together, so that changing one without the others stops the
// build.
static_assert(KESTREL_EEPROM_BLOCKS * KESTREL_EEPROM_BLOCK_SIZE == KESTREL_EEPROM_BYTES);

struct Request {
    uint8_t block, offset, count;
};

// Null buffers are refused like any other bad argument, instead of crashing.
bool accepted(const Request& r, const void* buffer) {
    // The sum is formed in 32 bits: offset 250 with count 10 gives 260 and is refused instead of
    // wrapping to 4. Offset 8 with count 0 still passes.
    return r.block <= last_block && uint32_t{r.offset} + r.count <= block_size &&
           (r.count == 0 || buffer != nullptr);
}

Request request(uint32_t block, uint32_t offset, uint32_t count) {
    // Each argument keeps its low eight bits before accepted sees it, so block 256 is handled as
    // block 0.
    return {static_cast<uint8_t>(block), static_cast<uint8_t>(offset), static_cast<uint8_t>(count)};
}

} // namespace

extern "C" uint16_t KESTREL_CALL read_eep_buffer(int32_t port, uint32_t block, uint32_t offset,
                                                 uint32_t count, uint8_t* dst) {
    const Request r = request(block, offset, count);
    if (!accepted(r, dst)) return refuse_argument(1);
    const uint8_t bytes[3] = {r.block, r.offset, r.count};
    return transact(port, {cmd_eeprom_read, bytes, 3, dst, r.count, StatusReport::as_status_byte});
}

extern "C" uint16_t KESTREL_CALL write_eep_buffer(int32_t port, uint32_t block, uint32_t offset,
                                                  uint32_t count, const uint8_t* src) {
    const Request r = request(block, offset, count);
    if (!accepted(r, src)) return refuse_argument(1);
    uint8_t bytes[3 + block_size] = {r.block, r.offset, r.count};
    if (r.count > 0) memcpy(bytes + 3, src, r.count);
    return transact(port, {cmd_eeprom_write, bytes, static_cast<uint16_t>(3 + r.count), nullptr, 0,
                           StatusReport::as_status_byte});
}
