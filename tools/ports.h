// kestrelctl ports: the serial devices of this machine, read from sysfs and
// /dev the way the kernel and udev lay them out, and which COM number opens
// each. Nothing here opens a port.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrelctl {

struct UsbInfo {
    std::string vendor_id;                                    // idVendor, four hex digits
    std::string product_id;                                   // idProduct
    std::optional<std::string> manufacturer, product, serial; // absent when the device has none
};

// What `ports --probe` found on a device: a reader answered, nothing did, or
// the device was not probed (busy, would not open, the console).
struct PortProbe {
    std::string outcome;    // "reader", "none", "busy", "unopenable", "skipped"
    std::string operation;  // the export whose result is given, when one was called
    int result = 0;         // its result
    std::string errno_name; // the errno's symbolic name, when there is one
    std::string reason;     // for a person: why not, in one line
};

struct SerialDevice {
    std::string name;                 // ttyUSB0
    std::string device;               // DEV/ttyUSB0
    std::vector<std::string> by_id;   // DEV/serial/by-id/... links to it
    std::vector<std::string> aliases; // DEV/serial0 and the like
    std::string driver;               // ftdi_sio, cdc_acm, serial (8250 on pnp), uart-pl011...
    std::string bus;                  // usb, pnp, platform, amba, pci...
    std::optional<UsbInfo> usb;
    std::optional<int> latency_timer_ms; // FTDI adapters
    std::string latency_timer_path;      // where to write a lower value
    std::vector<std::string> com;        // COM numbers that open it ("COM2")
    bool console = false;                // the kernel's console writes to it
    std::optional<PortProbe> probe;      // with --probe only
};

// The two roots: $KESTREL_SYS_ROOT (default /sys) and $KESTREL_DEV_ROOT (default /dev).
struct SerialRoots {
    std::string sys = "/sys";
    std::string dev = "/dev";
    static SerialRoots from_environment();
};

// What each COM number opens (COM1..COM8), as the library picks it.
std::vector<std::pair<std::string, std::string>> com_ports();

// A directory the listing could not read, and the system's reason.
struct Unreadable {
    std::string path;
    std::string error;
};

struct SerialListing {
    std::vector<SerialDevice> devices;
    std::vector<Unreadable> unreadable; // what is missing from the devices, and why
};

// SYS/class/tty could not be read: there is nothing to list.
struct ListingError : std::runtime_error {
    ListingError(const Unreadable& u)
        : std::runtime_error("cannot read " + u.path + ": " + u.error), folder(u) {}
    Unreadable folder;
};

// Throws ListingError when SYS/class/tty cannot be read. Serial ports
// only: virtual consoles and the serial8250 slots with no UART behind them
// are left out. Sorted by name, numbers in names by value (ttyS2 < ttyS10).
SerialListing list_serial_devices(const SerialRoots& roots);

// --json fields: "devices":[...], "com_ports":{...}, "unreadable":[...]
std::string devices_json(const std::vector<SerialDevice>& devices);
std::string com_ports_json();
std::string unreadable_json(const std::vector<Unreadable>& unreadable);
// The listing for a person, with a hint where an adapter's timer is above 1 ms;
// what the system gave is escaped so that it cannot drive the terminal.
std::string ports_text(const std::vector<SerialDevice>& devices);

inline constexpr std::string_view ports_summary =
    "list the serial devices and the COM number of each";
inline constexpr std::string_view ports_details =
    "Reads /sys/class/tty and /dev: for each serial device its node, the stable\n"
    "/dev/serial/by-id name and /dev/serialN aliases, the driver, for USB adapters\n"
    "the vendor and product id, manufacturer, product and serial number, for FTDI\n"
    "adapters the latency timer, and which COMN ($KESTREL_COMN, else /dev/ttyS(N-1))\n"
    "opens it. Opens no port. $KESTREL_SYS_ROOT and $KESTREL_DEV_ROOT replace /sys\n"
    "and /dev.\n"
    "\n"
    "--probe also asks each device, at --baud, whether a reader is on it: it opens\n"
    "the device without waiting and reads one byte of the reader's EEPROM (block 0),\n"
    "an exchange that changes no field, tag or EEPROM and makes no sound; at most\n"
    "about a second a device. A busy device or one that will not open is reported\n"
    "as such, and the console (/dev/console, the kernel's console ttys, what the\n"
    "listing marks as the console) is never probed.\n";

} // namespace kestrelctl
