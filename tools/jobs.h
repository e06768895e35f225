// What the command tables share: the usual shapes of a job (one read of four
// bytes, one write with its read-back) and the data arguments of a write.
#pragma once

#include "commands.h"
#include "kestrel.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kestrelctl {

using ReadFn = std::function<uint16_t(int32_t, uint8_t*)>;
using Read4 = uint16_t(KESTREL_CALL*)(int32_t, uint8_t*);
using Write4 = uint16_t(KESTREL_CALL*)(int32_t, const uint8_t*);

inline constexpr unsigned writes = takes_input | takes_verify;

// "from 4 to 15"
std::string em4469_blocks();

// "from 3 to 31"
std::string range(unsigned lo, unsigned hi);

// One transaction that brings back four bytes; key names the word or block
// number in the JSON, when there is one.
PortJob read4(const char* op, ReadFn fn, const char* key = nullptr, unsigned at = 0);

// --verify: reads back with `op` and compares with what was written. A failed
// read is the run's failure; a difference is kept in r.mismatch. `addressed`:
// name the first byte that differs by its address.
void verify(Report& r, const char* op, const std::function<uint16_t(uint8_t*)>& read,
            std::span<const uint8_t> written, const std::string& what, unsigned first_address = 0,
            bool addressed = false);

// One transaction that sends four bytes. The bytes are not echoed (some of
// them are passwords); with --verify, read_back reads them again.
PortJob write4(const char* op, Write4 fn, std::vector<uint8_t> data, const Context& ctx,
               const char* read_op = nullptr, Read4 read_back = nullptr, std::string what = "");

// PASSWORD, and the one transaction that presents it.
PortJob login(Args a, const Context& ctx, const char* op, Write4 fn);

// One transaction without data; `text` is printed when it succeeds.
PortJob plain(const char* op, uint16_t(KESTREL_CALL* fn)(int32_t), const char* text = "");

// The data of a write: the bytes of --input, or of the HEX argument at `at`.
std::vector<uint8_t> data4(Args a, size_t at, const Context& ctx, bool secret = false);

// How many arguments the data of a write takes: none with --input.
size_t data_args(const Context& ctx);

} // namespace kestrelctl
