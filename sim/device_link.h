// kestrel-sim --link PATH: a stable name for the reader's pty. While a
// reader holds the name, PATH.lock beside it is locked (flock) and says which
// reader that is; the lock goes with the process, so a name whose holder died
// is free again.
#pragma once

#include <string>

namespace sim {

class DeviceLink {
  public:
    DeviceLink() = default;
    ~DeviceLink() { release(); }
    DeviceLink(const DeviceLink&) = delete;
    DeviceLink& operator=(const DeviceLink&) = delete;

    // Makes `link` a symbolic link to `target`. Only a symbolic link is
    // replaced (or a missing path created); anything else at `link` is
    // refused, and so is a name another running reader holds unless
    // `take_over`. Returns "" or a message saying why not.
    std::string claim(const std::string& link, const std::string& target, bool take_over);

    // Removes the link only while it still points at the target (another
    // reader may have taken the name over since), and the lock while it is ours.
    void release();

  private:
    std::string lock(bool take_over);
    void unlock();

    std::string link_, target_, lock_path_;
    int lock_ = -1;
};

} // namespace sim
