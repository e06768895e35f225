/*
 * Tries a one-byte EEPROM read on the listed devices and stores in each what came of it. The
 * library opens COM numbers, not paths, so a device reaches PortOpen through an environment
 * variable that is pointed at it just before the call. Devices are therefore taken one after
 * another, all through the same COM number. The console check comes before the open, because
 * opening and asking already writes to the line.
 */
#include "ports_probe.h"

#include "errno_names.h"
#include "kestrel.h"
#include "platform.h"
#include "result_codes.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/sysmacros.h>
#endif

namespace kestrelctl {
namespace {

// The device numbers a probe must never write to: /dev/console and /dev/tty
// (5:1, 5:0), the virtual consoles' tty0 (4:0), and each tty the kernel's
// console writes to now (the real /sys, whatever root the listing read).
// Windows lists no devices, so probes none.
std::vector<dev_t> console_devices() {
#ifdef _WIN32
    return {};
#else
    std::vector<dev_t> found{makedev(5, 1), makedev(5, 0), makedev(4, 0)};
    std::ifstream active("/sys/class/tty/console/active");
    std::string name;
    while (active >> name) {
        struct stat st {};
        // A name with a slash could lead out of /dev, so it is passed over, as is one without a
        // character device. The three fixed numbers stay in the list even when the file cannot be
        // read.
        if (name.find('/') == std::string::npos && stat(("/dev/" + name).c_str(), &st) == 0 &&
            S_ISCHR(st.st_mode))
            found.push_back(st.st_rdev);
    }
    return found;
#endif
}

// The listing's flag goes by name; the device number also catches another node or a link for the
// same tty, since stat follows links. A path that stat cannot reach counts as no console and goes
// on to probe.
bool is_console(const SerialDevice& d, const std::vector<dev_t>& consoles) {
    if (d.console || d.name == "console") return true;
    struct stat st {};
    if (stat(d.device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    for (const dev_t c : consoles)
        if (st.st_rdev == c) return true;
    return false;
}

// $KESTREL_COMn set to a device for one open, and put back as it was.
class ComVariable {
  public:
    explicit ComVariable(unsigned com) : name_("KESTREL_COM" + std::to_string(com)) {
        // A variable set to an empty string is kept as such, so the destructor sets it to empty
        // again instead of removing it.
        if (const char* v = std::getenv(name_.c_str())) before_ = v;
    }
    ~ComVariable() {
        if (before_)
            setenv(name_.c_str(), before_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    void set(const std::string& device) { setenv(name_.c_str(), device.c_str(), 1); }
    ComVariable(const ComVariable&) = delete;
    ComVariable& operator=(const ComVariable&) = delete;

  private:
    std::string name_;
    std::optional<std::string> before_;
};

PortProbe probe(const std::string& device, ComVariable& variable, unsigned com, unsigned baud) {
    variable.set(device);
    errno = 0;
    // COM numbers count from 1 and ports from 0: COM2 is port 1. com must be at least 1, or the
    // subtraction wraps round.
    const int32_t port = PortOpen(com - 1, baud);
    if (port < 0) {
        const int err = errno;
        if (err == EBUSY || err == EWOULDBLOCK)
            return {"busy", "", 0, errno_name(err), "another program has it open"};
        return {"unopenable", "", 0, err != 0 ? errno_name(err) : "",
                err != 0 ? std::strerror(err) : std::string(meaning("PortOpen", port))};
    }
    uint8_t byte = 0;
    errno = 0;
    const uint16_t result = read_eep_buffer(port, 0, 0, 1, &byte);
    // Saved before PortClose, which may change errno. The port is closed ahead of both returns, so
    // no outcome leaves it open.
    const int err = errno;
    PortClose(port);
    if (result == 0) return {"reader", "read_eep_buffer", 0, "", ""};
    return {"none", "read_eep_buffer", result, err != 0 ? errno_name(err) : "",
            err != 0 ? reason("read_eep_buffer", err)
                     : std::string(meaning("read_eep_buffer", result))};
}

} // namespace

void probe_ports(std::vector<SerialDevice>& devices, unsigned com, unsigned baud) {
    const std::vector<dev_t> consoles = console_devices();
    // One object for the whole loop: it notes the user's value before the first device replaces
    // it, and restores it when the function returns.
    ComVariable variable(com);
    for (SerialDevice& d : devices) {
        if (is_console(d, consoles))
            d.probe = PortProbe{"skipped", "", 0, "", "the kernel's console is on it"};
        else
            d.probe = probe(d.device, variable, com, baud);
    }
}

} // namespace kestrelctl
