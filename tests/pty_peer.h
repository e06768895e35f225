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
