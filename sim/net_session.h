// One client of kestrel-sim --listen and the line opened for it. Nothing in
// it blocks: what one side cannot take yet is queued, a client that lets more
// than client_queue_limit wait for it is dropped, and while device_queue_limit
// waits for the line the client is not read (TCP holds it back).
#pragma once

#include "net_listener.h"
#include "note_budget.h"
#include "telnet.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

inline constexpr size_t client_queue_limit = 16 * 1024;
// The client's socket buffer, kept small (and fixed) so that a client that
// does not read is seen soon.
inline constexpr int client_send_buffer = 16 * 1024;
inline constexpr size_t device_queue_limit = 16 * 1024;

class NetSession {
  public:
    // Takes both descriptors (non-blocking) and closes them.
    NetSession(VirtualReader& reader, NetMode mode, int client, int device);
    ~NetSession();
    NetSession(const NetSession&) = delete;
    NetSession& operator=(const NetSession&) = delete;

    int client() const { return client_; }
    int device() const { return device_; }
    short client_events() const;
    short device_events() const;

    // Each takes what poll said of its descriptor; false once the session is
    // over (ended() says why).
    bool on_client(short revents);
    bool on_device(short revents);
    const std::string& ended() const { return ended_; }

    // True when the client has closed its end (seen without reading).
    bool client_gone() const;
    NoteBudget& notes() { return notes_; }

  private:
    void to_client(const uint8_t* bytes, size_t n);
    void to_device(const uint8_t* bytes, size_t n);
    bool flush_client();
    bool flush_device();
    void from_client(const uint8_t* bytes, size_t n);
    void subnegotiation(const uint8_t* sb, size_t n);
    void answer(uint8_t code, const uint8_t* value, size_t n);
    bool end(const std::string& why);

    NetMode mode_;
    int client_;
    int device_;
    kestrel::telnet::Decoder decoder_;
    NoteBudget notes_;
    std::string for_client_, for_device_;
    std::string ended_;
};

} // namespace sim
