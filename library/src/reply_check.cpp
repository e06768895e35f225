// The examination of a reply: the whole frame first, then status, length and
// data, as the reader builds its replies.
#include "frame.h"
#include "kestrel.h"
#include "transaction.h"

#include <errno.h>

namespace kestrel {

namespace {

int hex_byte(const uint8_t* at) {
    uint8_t b = 0;
    return AscToHex(reinterpret_cast<const char*>(at), &b, 1) == 0 ? b : -1;
}

// The frame as the reader builds it: its length field counts the data that
// came, its checksum is the sum the frames carry, and it ends in CR.
bool intact(const uint8_t* r, uint32_t got) {
    if (got < frame_length(0)) return false;
    const int length = hex_byte(r + 5);
    if (length < 0 || got != frame_length(0) + static_cast<uint32_t>(length)) return false;
    const uint32_t end = 7u + static_cast<uint32_t>(length);
    if (r[end + 2] != '\r') return false;
    unsigned sum = 0;
    for (uint32_t i = 1; i < end; ++i)
        sum += r[i];
    return hex_byte(r + end) == static_cast<int>(sum & 0xFFu);
}

} // namespace

uint16_t check_reply(const uint8_t* r, uint32_t got, const Exchange& x, int* error) {
    const uint32_t want = frame_length(x.m);
    if (got > want) got = want;
    *error = EBADMSG;
    if (r[0] != '~') return 3;
    if (!intact(r, got)) {
        if (got < want) *error = EPROTO;
        return 3;
    }
    const int status = hex_byte(r + 3);
    if (status < 0) return 3;
    if (status != 0) {
        *error = EPERM;
        return x.status == Status::fixed ? 3 : static_cast<uint16_t>(status);
    }
    if (hex_byte(r + 5) != 2 * x.m) return 3; // intact, but not what the command returns
    if (x.m > 0 && AscToHex(reinterpret_cast<const char*>(r + 7), x.dest, x.m) != 0) return 1;
    *error = 0;
    return 0;
}

} // namespace kestrel
