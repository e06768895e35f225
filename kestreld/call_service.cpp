/*
 * Answers one client's binary records on a connected socket. The first record must open a reader,
 * held or shared; after that each call, begin or end is answered with one Reply that echoes the
 * request's sequence number, until receiving or sending fails or the magic is wrong. The reader is
 * then released. A ReaderSet lookup hands out a shared pointer, so the connection keeps its reader
 * even when the set is replaced meanwhile.
 */
#include "call_service.h"

#include "frame.h"
#include "kestreld_message.h"
#include "log.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace kestreld {
namespace {

using kestrel::RecordType;
using kestrel::Reply;
using kestrel::Request;

Reply reply_to(const Request& r, uint16_t result, int error) {
    Reply reply;
    // The struct goes out as raw bytes, so padding and unused fields are cleared as well.
    std::memset(&reply, 0, sizeof reply);
    reply.magic = kestrel::kestreld_magic;
    reply.sequence = r.sequence;
    reply.result = result;
    reply.error = result != 0 ? error : 0;
    return reply;
}

// A login makes the tag the caller's until the field drops: on a shared
// line another client could come between it and its use.
bool is_login(uint8_t command) {
    return command == kestrel::cmd_h4150_login || command == kestrel::cmd_em4469_login;
}

// Must pass before a request is used for a transaction: command_codes has two characters per
// command, so half its size bounds the command, n and m bound the data and reply lengths, and
// status is cast to an enum later.
bool well_formed(const Request& r) {
    return r.command < sizeof kestrel::command_codes / 2 && r.n <= kestrel::max_frame_data &&
           r.m <= kestrel::max_reply_data && r.status <= 1;
}

// The open: the reader by name at its own rate, held or shared.
Reply open_reader(const Request& r, const ReaderSet& readers, uint64_t client, int fd,
                  std::shared_ptr<Reader>* out) {
    if (r.type != RecordType::open) return reply_to(r, 1, EPROTO);
    // One byte longer than the field, so the name stays terminated even when the client fills the
    // field completely.
    char name[sizeof r.name + 1] = {};
    std::memcpy(name, r.name, sizeof r.name);
    std::shared_ptr<Reader> reader = readers.find(name);
    if (reader == nullptr) return reply_to(r, 1, ENOENT);
    if (r.rate != reader->config().rate) return reply_to(r, 1, EINVAL);
    const auto deadline = Clock::now() + busy_wait;
    const bool shared = (r.flags & kestrel::open_shared) != 0;
    const int rc =
        shared ? reader->admit(client, deadline, fd) : reader->hold(client, deadline, fd);
    if (rc != 0) return reply_to(r, 1, rc == EPIPE ? ENOENT : rc); // retired meanwhile
    *out = reader;
    return reply_to(r, 0, 0);
}

// The refusals come before begin, so they leave nothing to end; once begin succeeds, end follows
// whatever the transaction's result, which goes to the client in the Reply.
Reply call(const Request& r, Reader& reader, bool shared, uint64_t client) {
    if (!well_formed(r)) return reply_to(r, 1, EINVAL);
    if (shared && is_login(r.command)) return reply_to(r, 1, EPERM);
    const int busy = reader.begin(client, Clock::now() + busy_wait);
    if (busy != 0) return reply_to(r, 1, busy);
    Reply reply = reply_to(r, 0, 0);
    // The reply starts with the client's own dest bytes, so those the transaction does not write
    // go back as they came.
    std::memcpy(reply.dest, r.dest, sizeof reply.dest);
    const kestrel::Exchange x{r.command, r.data,
                              r.n,       r.m > 0 ? reply.dest : nullptr,
                              r.m,       static_cast<kestrel::StatusReport>(r.status)};
    int error = 0;
    reply.result = reader.transact(x, &error);
    reply.error = error;
    reader.end(client);
    return reply;
}

// The command's two characters, as the frame carries them.
std::string code_of(uint8_t command) {
    // Command 3 is characters 6 and 7. The range is tested again because serve_calls logs a
    // command even when call has refused it as malformed.
    if (command >= sizeof kestrel::command_codes / 2) return "??";
    return std::string(kestrel::command_codes + 2 * command, 2);
}

} // namespace

std::shared_ptr<Reader> ReaderSet::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : readers_)
        if (r->config().name == name) return r;
    return nullptr;
}

void refuse_calls(int fd) {
    Request r;
    // The open is read before it is refused because the answer has to carry its sequence number.
    if (kestrel::record_receive(fd, &r, sizeof r, static_cast<int>(busy_wait.count())) != 0) return;
    if (r.magic != kestrel::kestreld_magic) return;
    const Reply refused = reply_to(r, 1, EACCES);
    kestrel::record_send(fd, &refused, sizeof refused, -1);
}

void serve_calls(int fd, const ReaderSet& readers, uint64_t client, int hold_lease_ms,
                 const Peer& peer) {
    Request r;
    if (kestrel::record_receive(fd, &r, sizeof r, static_cast<int>(busy_wait.count())) != 0) return;
    if (r.magic != kestrel::kestreld_magic) return;
    std::shared_ptr<Reader> reader;
    const Reply opened = open_reader(r, readers, client, fd, &reader);
    debug("uid %u pid %d: open %.*s%s at %u baud: %s", peer.uid, peer.pid,
          static_cast<int>(kestrel::max_reader_name), r.name,
          (r.flags & kestrel::open_shared) != 0 ? "?shared" : "", r.rate,
          opened.result == 0 ? "ok" : std::strerror(opened.error));
    // reader is set only by a successful open. If the answer cannot be sent, the client never
    // learns that it has the reader, so it is released at once.
    if (kestrel::record_send(fd, &opened, sizeof opened, -1) != 0 || reader == nullptr) {
        if (reader != nullptr) reader->release(client);
        return;
    }
    // Taken from the open now, since the next receive overwrites r. A shared client gets -1 in
    // place of the holder's lease.
    const bool shared = (r.flags & kestrel::open_shared) != 0;
    const int idle_limit = shared ? -1 : hold_lease_ms;
    while (kestrel::record_receive(fd, &r, sizeof r, idle_limit) == 0 &&
           r.magic == kestrel::kestreld_magic) {
        Reply reply;
        switch (r.type) {
        case RecordType::call:
            reply = call(r, *reader, shared, client);
            debug("uid %u pid %d: %s command %s, %u data bytes: result %u%s%s", peer.uid, peer.pid,
                  reader->config().name.c_str(), code_of(r.command).c_str(), r.n, reply.result,
                  reply.result != 0 ? ", " : "",
                  reply.result != 0 ? std::strerror(reply.error) : "");
            break;
        case RecordType::begin: {
            const int rc = reader->begin(client, Clock::now() + busy_wait);
            reply = reply_to(r, rc != 0 ? 1 : 0, rc);
            break;
        }
        case RecordType::end:
            reader->end(client);
            reply = reply_to(r, 0, 0);
            break;
        // A second open on the same connection lands here too: one connection has one reader.
        default:
            reply = reply_to(r, 1, EPROTO);
            break;
        }
        if (kestrel::record_send(fd, &reply, sizeof reply, -1) != 0) break;
    }
    // The loop is left by its condition or by the break after a failed send, so both ways come
    // through this release.
    reader->release(client);
    debug("uid %u pid %d: %s let go", peer.uid, peer.pid, reader->config().name.c_str());
}

} // namespace kestreld
