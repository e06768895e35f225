// A bare peer on a pseudo-terminal, for faults the virtual reader does not make:
// the test itself writes what the "reader" sends, reads what the library sent,
// or stops reading altogether. The slave side is what PortOpen opens.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

// The reply to an EEPROM read frame ("~0031060000KKCS\r", the library's probe
// among them): the count of zero bytes it asks for. Built here, not with the
// virtual reader's builder: the interposition test links the library alone.
inline std::string eeprom_reply(const std::string& request) {
    const unsigned count =
        request.size() == 16 ? static_cast<unsigned>(std::stoul(request.substr(11, 2), nullptr, 16))
                             : 0;
    const char* hex = "0123456789ABCDEF";
    std::string reply = "~0000";
    reply += hex[(2 * count) >> 4];
    reply += hex[(2 * count) & 15];
    reply += std::string(2 * count, '0');
    unsigned sum = 0;
    for (size_t i = 1; i < reply.size(); ++i)
        sum += static_cast<unsigned char>(reply[i]);
    reply += hex[(sum >> 4) & 15];
    reply += hex[sum & 15];
    return reply + "\r";
}

class PtyPeer {
  public:
    PtyPeer() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        char name[128];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error("pty set-up failed");
        path_ = name;
        // Held open so that the master never sees a hang-up between our opens.
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (slave_ < 0) throw std::runtime_error("cannot open " + path_);
    }
    ~PtyPeer() {
        close(slave_);
        close(master_);
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& path() const { return path_; }
    int master() const { return master_; }

    // What the reader sends.
    void send(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else
                wait(POLLOUT, 100);
        }
    }

    // What the library sent: bytes until `until` has arrived (or the time is up).
    std::string take(size_t until,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (got.size() < until && std::chrono::steady_clock::now() < end) {
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else
                wait(POLLIN, 20);
        }
        return got;
    }

    // A fresh handle's first frame is the library's probe: takes it and
    // answers it. Returns the probe as it came.
    std::string answer_probe() const {
        const std::string probe = take(16);
        send(eeprom_reply(probe));
        return probe;
    }

    // Everything the library sent so far.
    std::string drain() const {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(master_, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }

  private:
    void wait(short events, int ms) const {
        pollfd p{master_, events, 0};
        poll(&p, 1, ms);
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// COMk names path for the life of the object.
class ComName {
  public:
    ComName(int k, const std::string& path) : name_("KESTREL_COM") {
        name_ += std::to_string(k);
        setenv(name_.c_str(), path.c_str(), 1);
    }
    ~ComName() { unsetenv(name_.c_str()); }
    ComName(const ComName&) = delete;
    ComName& operator=(const ComName&) = delete;

  private:
    std::string name_;
};
