// kestrel-sim --listen: the reader's line served on a TCP port, raw or with
// the telnet com port option (RFC 2217), the way ser2net serves a device. One
// client at a time; another one gets "Port already in use" and a close. What
// the device sends while nobody is connected waits for the next client.
#pragma once

#include <string>
#include <thread>

namespace sim {

class VirtualReader;

enum class NetMode { tcp, rfc2217 };

struct ListenAt {
    NetMode mode = NetMode::tcp;
    unsigned port = 0; // 0: the system picks one
};

// "tcp:PORT" or "rfc2217:PORT"; throws std::invalid_argument.
ListenAt parse_listen(const std::string& text);

class NetListener {
  public:
    // Listens on the loopback addresses (127.0.0.1 and ::1) and serves
    // reader.path().
    NetListener(VirtualReader& reader, ListenAt where);
    ~NetListener();
    NetListener(const NetListener&) = delete;
    NetListener& operator=(const NetListener&) = delete;

    unsigned port() const { return port_; }
    // e.g. rfc2217://127.0.0.1:40123
    std::string url() const;

  private:
    void run();

    VirtualReader& reader_;
    ListenAt where_;
    unsigned port_ = 0;
    int listen_ = -1;  // 127.0.0.1
    int listen6_ = -1; // ::1, where the machine has IPv6
    int wake_ = -1;
    std::thread thread_;
};

} // namespace sim
