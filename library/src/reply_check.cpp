// The examination of a reply: the classic steps in their order ("~", status,
// data), then the whole frame as the reader builds it.
#include "frame_layout.h"
#include "kestrel.h"
#include "transaction.h"

#include <errno.h>
#include <string.h>

namespace kestrel {

namespace {

int hex_byte(const uint8_t* at) {
    const int high = hex_digit(at[0]), low = hex_digit(at[1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The frame as the reader builds it: its length field counts the data that
// came, its checksum is the sum the frames carry, and it ends in CR. The sum
// is plain: two data characters swapped still pass.
bool intact(const uint8_t* r, uint32_t got) {
    if (got < frame_overhead || announced_length(r, got) != got) return false;
    const uint32_t checksum_at = got - checksum_length - 1;
    if (r[got - 1] != '\r') return false;
    unsigned sum = 0;
    for (uint32_t i = 1; i < checksum_at; ++i)
        sum += r[i];
    return hex_byte(r + checksum_at) == static_cast<int>(sum & 0xFFu);
}

} // namespace

Verdict check_reply(const uint8_t* r, uint32_t got, const Exchange& x) {
    const uint32_t want = frame_length(x.back_count);
    if (got > want) got = want;
    const bool whole = intact(r, got);
    // Spoiled, or cut short: fewer characters than the call reads, and no
    // whole frame among them.
    const int bad = !whole && got < want ? EPROTO : EBADMSG;
    if (r[0] != '~') return {3, bad, false};
    if (r[code_at] != '0' || r[code_at + 1] != '0') {
        const int status = hex_byte(r + code_at);
        if (status < 0) return {3, bad, false};
        const uint16_t result =
            x.status_report == StatusReport::as_three ? 3 : static_cast<uint16_t>(status);
        return {result, whole ? EPERM : bad, whole};
    }
    const bool complete = whole && announced_length(r, got) == want;
    if (x.back_count > 0) {
        uint8_t decoded[max_reply_data];
        memcpy(decoded, x.back, x.back_count);
        const char* field = reinterpret_cast<const char*>(r + data_at);
        if (AscToHex(field, decoded, x.back_count) != 0) {
            memcpy(x.back, decoded, x.back_count);
            return {1, bad, complete};
        }
        if (complete) memcpy(x.back, decoded, x.back_count);
    }
    if (!complete) return {3, bad, false};
    return {0, 0, true};
}

} // namespace kestrel
