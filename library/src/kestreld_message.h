// The records that the library and kestreld exchange over the daemon's Unix
// stream socket: fixed-size, so that neither side allocates or parses text,
// and one call crosses the socket whole. The library's half is in
// transport_kestreld_posix.cpp, the daemon's in kestreld/call_service.cpp;
// both move records with the two functions below.
//
// Client to daemon: an open (the reader's name, the rate, held or shared),
// then calls, each one the exchange the library's transaction would run (the
// command, its data, the reply length it expects, the caller's destination
// bytes); begin and end bracket a call of several exchanges. The daemon
// answers each record with one reply: the result and errno the library's
// transaction gave on the real line, and the destination bytes after it.
#ifndef KESTREL_KESTRELD_MESSAGE_H
#define KESTREL_KESTRELD_MESSAGE_H

#include "frame.h"
#include "port_url.h"
#include "transaction.h"

#include <stdint.h>

namespace kestrel {

// "KSD" and the record layout's version; a change of either layout bumps it.
inline constexpr uint32_t kestreld_magic = 0x4B534401u;

inline constexpr const char* kestreld_default_socket = "/run/kestrel/kestreld.sock";

enum class RecordType : uint8_t {
    open = 1,  // name, rate, flags
    call = 2,  // one exchange
    begin = 3, // the reader is this client's until the matching end
    end = 4,
};

inline constexpr uint8_t open_shared = 1; // Request::flags of an open

struct Request {
    uint32_t magic;
    uint32_t sequence; // echoed by the reply; a late reply is told apart by it
    RecordType type;
    uint8_t flags;
    uint8_t command; // an Exchange's fields
    uint8_t status;
    uint16_t n;
    uint16_t m;
    uint32_t rate;
    char name[max_reader_name + 1];
    uint8_t data[max_frame_data];
    uint8_t dest[max_reply_data]; // what the caller's buffer holds now
};

struct Reply {
    uint32_t magic;
    uint32_t sequence;
    uint16_t result;
    uint16_t reserved;
    int32_t error; // errno of a failure, 0 on success
    uint8_t dest[max_reply_data];
};

// Moves one record of size bytes. 0, or the errno: EPIPE the peer closed
// (before or within the record), ETIMEDOUT nothing whole within timeout_ms
// (-1: no limit), or the system's own. Signals do not cut a record.
int record_send(int fd, const void* record, uint32_t size, int timeout_ms);
int record_receive(int fd, void* record, uint32_t size, int timeout_ms);

} // namespace kestrel

#endif
