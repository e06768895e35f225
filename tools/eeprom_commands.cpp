// The reader's own EEPROM: 32 blocks of 8 bytes.
#include "families.h"
#include "hex_text.h"
#include "jobs.h"
#include "progress.h"

#include <array>

namespace kestrelctl {
namespace {

constexpr unsigned eeprom_blocks = KESTREL_EEPROM_BLOCKS;
constexpr unsigned eeprom_block = KESTREL_EEPROM_BLOCK_SIZE;

// The arguments are checked now and the returned job runs later, so it captures the numbers by
// value and keeps nothing of the argument span.
Job read_bytes(Args a, const Context&) {
    arity(a, 3, 3, "BLOCK OFFSET COUNT");
    const unsigned block = number(a[0], "BLOCK", 0, eeprom_blocks - 1);
    // OFFSET may equal the block size, which leaves 0 as the only COUNT. OFFSET 6 allows a COUNT
    // of up to 2. The bound on OFFSET also keeps the subtraction for COUNT from wrapping below
    // zero.
    const unsigned offset = number(a[1], "OFFSET", 0, eeprom_block);
    const unsigned count = number(a[2], "COUNT", 0, eeprom_block - offset);
    return PortJob([=](int32_t port, Report& r) {
        // Put before the call, so that the JSON of a failed read still says what was asked for.
        r.json.put("block", block);
        r.json.put("offset", offset);
        // Always a whole block, whatever COUNT is; only the first count bytes are reported below.
        std::array<uint8_t, eeprom_block> data{};
        if (!r.call("read_eep_buffer", read_eep_buffer(port, block, offset, count, data.data())))
            return;
        const std::span<const uint8_t> bytes(data.data(), count);
        r.text = hex(bytes) + "\n";
        r.json.put("data", hex(bytes));
    });
}

Job write_bytes(Args a, const Context& ctx) {
    arity(a, 2 + data_args(ctx), 2 + data_args(ctx), "BLOCK OFFSET HEX");
    const unsigned block = number(a[0], "BLOCK", 0, eeprom_blocks - 1);
    const unsigned offset = number(a[1], "OFFSET", 0, eeprom_block);
    // A copy in both cases, so the job owns its bytes. a[2] is read only when there is no --input.
    const auto data = ctx.input != nullptr ? *ctx.input : hex_bytes(a[2], "HEX", 0, false, 256);
    // The limit for both sources, since --input does not go through hex_bytes. Three bytes at
    // OFFSET 6 make 9, more than 8, and the message says that at most 2 fit.
    if (offset + data.size() > eeprom_block)
        throw UsageError("the data is " + std::to_string(data.size()) + " bytes long; at OFFSET " +
                         std::to_string(offset) + " at most " +
                         std::to_string(eeprom_block - offset) + " fit in the 8-byte block");
    const bool check = ctx.verify;
    return PortJob([=](int32_t port, Report& r) {
        const auto n = static_cast<uint32_t>(data.size());
        r.json.put("block", block);
        r.json.put("offset", offset);
        // A failed write returns here as well, so nothing is read back after it.
        if (!r.call("write_eep_buffer", write_eep_buffer(port, block, offset, n, data.data())) ||
            !check)
            return;
        verify(
            r, "read_eep_buffer",
            [&](uint8_t* d) { return read_eep_buffer(port, block, offset, n, d); }, data,
            "block " + std::to_string(block), block * eeprom_block + offset, true);
    });
}

// Reads upwards from block 0 and stops at the first failure, but still falls through to the output
// below. If block 5 fails, the report carries the 40 bytes of blocks 0 to 4 along with the failed
// result.
void dump_all(int32_t port, Report& r) {
    std::vector<std::string> blocks;
    std::vector<uint8_t> bytes;
    Progress progress(eeprom_blocks);
    for (unsigned b = 0; b < eeprom_blocks; ++b) {
        // Stepped before the read, so the label names the block being read, while the count starts
        // at 1.
        progress.step(b + 1, "eeprom dump: block " + std::to_string(b));
        std::array<uint8_t, eeprom_block> data{};
        if (!r.call("read_eep_buffer", read_eep_buffer(port, b, 0, eeprom_block, data.data()))) {
            r.where = "block " + std::to_string(b);
            r.json.put("block", b);
            // A break and not a return: the lines after the loop hand over what was read so far.
            break;
        }
        bytes.insert(bytes.end(), data.begin(), data.end());
        blocks.push_back(hex(data));
    }
    r.text = hexdump(bytes, 0);
    r.raw = bytes;
    r.has_raw = true;
    // Entry i is block i, because the blocks are read without gaps; after a failure the list is
    // just shorter.
    r.json.put("blocks", blocks);
}

} // namespace

std::vector<Command> eeprom_commands() {
    return {
        {"eeprom", "read", "BLOCK OFFSET COUNT", "read COUNT bytes at OFFSET of EEPROM block 0..31",
         "Uses read_eep_buffer; OFFSET + COUNT is at most 8 (COUNT 0 still asks the reader).\n"
         "Prints the bytes as hex. A reader's refusal comes back as its own status byte.\n",
         0, read_bytes},
        {"eeprom", "write", "BLOCK OFFSET HEX", "write bytes at OFFSET of EEPROM block 0..31",
         "Uses write_eep_buffer with the bytes of HEX (two hex digits per byte, at most\n"
         "8 - OFFSET bytes; an empty HEX still asks the reader), or of --input FILE.\n"
         "--verify reads the bytes back with read_eep_buffer.\n",
         writes, write_bytes},
        {"eeprom", "dump", "", "hexdump of the whole EEPROM, 32 blocks of 8 bytes",
         "Reads each block with read_eep_buffer, in ascending order. The lines are those\n"
         "of hexdump -C (block b starts at address 8 * b). When a block fails, the blocks\n"
         "read before it are printed, then the failure, naming the block.\n"
         "-o FILE writes the raw bytes to FILE (- for stdout) in place of the hexdump.\n",
         takes_output,
         [](Args a, const Context&) -> Job {
             // An empty synopsis makes any argument fail with "too many arguments (takes none)".
             arity(a, 0, 0, "");
             return PortJob(dump_all);
         }},
    };
}

} // namespace kestrelctl
