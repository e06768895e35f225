#include "transaction.h"

#include "frame.h"
#include "kestrel.h"
#include "port_handles.h"
#include "transport.h"

#include <string.h>

namespace kestrel {

uint16_t check_reply(const uint8_t* reply, const Exchange& x) {
    if (reply[0] != '~') return 3;
    if (reply[3] != '0' || reply[4] != '0') {
        if (x.status == Status::fixed) return 3;
        uint8_t status = 0;
        if (AscToHex(reinterpret_cast<const char*>(reply + 3), &status, 1) != 0) return 3;
        return status;
    }
    if (x.m > 0 && AscToHex(reinterpret_cast<const char*>(reply + 7), x.dest, x.m) != 0) return 1;
    return 0;
}

uint16_t transact(int32_t port, const Exchange& x) {
    uint8_t reply[frame_length(max_reply_data)];
    memset(reply, 0xCC, sizeof reply);

    if (!port_handle_known(port)) return 1;
    if (port_discard(port) != 0) return 1;

    char frame[frame_length(max_frame_data)];
    make_frame(x.command, x.n, x.data, frame);

    if (port_write(port, reinterpret_cast<const uint8_t*>(frame), frame_length(x.n)) != 0) return 1;
    if (port_read(port, reply, frame_length(x.m)) != 0) return 1;
    return check_reply(reply, x);
}

} // namespace kestrel
