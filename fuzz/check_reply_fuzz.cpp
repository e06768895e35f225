// The examination of a reply, for every kind of transaction (0..8 data bytes
// expected, fixed or reader status), on any bytes up to the read length. The
// destination sits between guard bytes and may change only in its m bytes,
// and only when the reply begins with "~" and carries status "00".
#include "fuzz_support.h"
#include "transaction.h"

#include "frame.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace kestrel;

namespace {

using fuzz::fill;
using fuzz::guard;
using fuzz::nibble;

// The transaction's rules, written out plainly.
uint16_t reference(const uint8_t* r, uint16_t m, Status status, uint8_t* dest) {
    if (r[0] != '~') return 3;
    if (r[3] != '0' || r[4] != '0') {
        if (status == Status::fixed) return 3;
        const int hi = nibble(r[3]), lo = nibble(r[4]);
        return hi < 0 || lo < 0 ? 3 : static_cast<uint16_t>(hi * 16 + lo);
    }
    for (uint16_t i = 0; i < m; ++i) {
        const int hi = nibble(r[7 + 2 * i]), lo = nibble(r[8 + 2 * i]);
        if (hi < 0 || lo < 0) return 1;
        dest[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return 0;
}

void check(bool ok, const char* what, uint16_t m, Status s) {
    if (!ok) {
        std::fprintf(stderr, "check_reply (m=%u, %s status): %s\n", m,
                     s == Status::fixed ? "fixed" : "reader", what);
        std::abort();
    }
}

} // namespace

// Input: one byte choosing the kind, then the reply as read (the rest of the
// read length keeps the 0xCC prefill, as after a short read).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint16_t m = data[0] % (max_reply_data + 1);
    const Status status = (data[0] / (max_reply_data + 1)) % 2 ? Status::reader : Status::fixed;
    const uint8_t command = m == 0 ? cmd_eeprom_write : m == 4 ? cmd_h4150_read : cmd_eeprom_read;

    // Exactly the read length on the heap: reading past it is a sanitizer error.
    const size_t length = frame_length(m);
    auto reply = std::make_unique<uint8_t[]>(length);
    std::memset(reply.get(), 0xCC, length);
    std::memcpy(reply.get(), data + 1, size - 1 < length ? size - 1 : length);

    std::vector<uint8_t> dest(m + 2 * guard, fill), want(dest);
    const Exchange x{command, nullptr, 0, dest.data() + guard, m, status};
    const uint16_t result = check_reply(reply.get(), x);
    const uint16_t want_result = reference(reply.get(), m, status, want.data() + guard);

    check(result == want_result, "result differs from the transaction's rules", m, status);
    check(dest == want, "destination written where it must not be", m, status);
    check(result != 0 || (reply[0] == '~' && reply[3] == '0' && reply[4] == '0'),
          "success without \"~\" and status \"00\"", m, status);
    return 0;
}
