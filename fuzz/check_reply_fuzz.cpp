// The examination of a reply, for every kind of transaction (0..8 data bytes
// expected, fixed or reader status), on any bytes up to the read length. The
// destination sits between guard bytes and may change only in its m bytes:
// all of them for a whole frame (length, checksum, CR) with status "00", those
// before the first pair that is not hex when the decode fails.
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
int byte_at(const uint8_t* r) {
    const int hi = nibble(r[0]), lo = nibble(r[1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

uint16_t reference(const uint8_t* r, uint32_t got, uint16_t m, StatusReport status, uint8_t* dest) {
    const int length = got >= 7 ? byte_at(r + 5) : -1;
    bool whole = length >= 0 && got == 10u + static_cast<uint32_t>(length) && r[got - 1] == '\r';
    if (whole) {
        unsigned sum = 0;
        for (int i = 1; i < 7 + length; ++i)
            sum += r[i];
        whole = byte_at(r + 7 + length) == static_cast<int>(sum & 0xFF);
    }
    if (r[0] != '~') return 3;
    if (r[3] != '0' || r[4] != '0') {
        const int st = byte_at(r + 3);
        if (st < 0) return 3;
        return status == StatusReport::as_three ? 3 : static_cast<uint16_t>(st);
    }
    uint8_t decoded[max_reply_data];
    for (uint16_t i = 0; i < m; ++i) {
        const int b = byte_at(r + 7 + 2 * i);
        if (b < 0) {
            std::memcpy(dest, decoded, i);
            return 1;
        }
        decoded[i] = static_cast<uint8_t>(b);
    }
    if (!whole || length != 2 * m) return 3;
    std::memcpy(dest, decoded, m);
    return 0;
}

void check(bool ok, const char* what, uint16_t m, StatusReport s) {
    if (!ok) {
        std::fprintf(stderr, "check_reply (m=%u, %s status): %s\n", m,
                     s == StatusReport::as_three ? "fixed" : "reader", what);
        std::abort();
    }
}

} // namespace

// Input: one byte choosing the kind, then the reply as read (the rest of the
// read length keeps the 0xCC prefill, as after a short read).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint16_t m = data[0] % (max_reply_data + 1);
    const StatusReport status = (data[0] / (max_reply_data + 1)) % 2 ? StatusReport::as_status_byte
                                                                     : StatusReport::as_three;
    const uint8_t command = m == 0 ? cmd_eeprom_write : m == 4 ? cmd_h4150_read : cmd_eeprom_read;

    // Exactly the read length on the heap: reading past it is a sanitizer error.
    const size_t length = frame_length(m);
    auto reply = std::make_unique<uint8_t[]>(length);
    std::memset(reply.get(), 0xCC, length);
    const uint32_t got = static_cast<uint32_t>(size - 1 < length ? size - 1 : length);
    std::memcpy(reply.get(), data + 1, got);

    std::vector<uint8_t> dest(m + 2 * guard, fill), want(dest);
    const Exchange x{command, nullptr, 0, dest.data() + guard, m, status};
    const Verdict v = check_reply(reply.get(), got, x);
    const uint16_t result = v.result;
    const int error = v.error;
    const uint16_t want_result = reference(reply.get(), got, m, status, want.data() + guard);

    check(result == want_result, "result differs from the transaction's rules", m, status);
    check(dest == want, "destination written where it must not be", m, status);
    check(result != 0 || (reply[0] == '~' && reply[3] == '0' && reply[4] == '0'),
          "success without \"~\" and status \"00\"", m, status);
    check((result == 0) == (error == 0), "errno given on success or missing on failure", m, status);
    return 0;
}
