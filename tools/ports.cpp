#include "ports.h"

#include "kestrel.h"
#include "port_map.h"
#include "sysfs_files.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrelctl {
namespace {

std::string root_from(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::string root = value != nullptr && *value != '\0' ? value : fallback;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

// The nearest directory from `from` upwards that is a USB device (has idVendor).
std::optional<fs::path> usb_device_above(fs::path from, const fs::path& top) {
    for (int depth = 0; depth < 32 && from.has_relative_path() && from != top; ++depth) {
        if (present(from / "idVendor")) return from;
        from = from.parent_path();
    }
    return std::nullopt;
}

// Where a path from the environment lands when /dev is somewhere else.
fs::path under_dev_root(const std::string& path, const SerialRoots& roots) {
    if (roots.dev != "/dev" && path.starts_with("/dev/")) return roots.dev + path.substr(4);
    return path;
}

bool serial_alias(const std::string& name) {
    return name.size() > 6 && name.starts_with("serial") &&
           std::all_of(name.begin() + 6, name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The links in one directory, by the node they end at: read once for all
// devices (one pass per device made 2000 ttys take a minute).
using LinksByNode = std::map<fs::path, std::vector<std::string>>;

LinksByNode links_in(const fs::path& dir, const std::string& shown_dir,
                     bool (*wanted)(const std::string&), SerialListing& listing) {
    LinksByNode found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code link_ec;
        if (wanted != nullptr && !wanted(name)) continue;
        if (!it->is_symlink(link_ec)) continue;
        found[resolved(it->path())].push_back(shown_dir + "/" + name);
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
        listing.unreadable.push_back({dir.string(), ec.message()});
    for (auto& [node, names] : found)
        std::sort(names.begin(), names.end());
    return found;
}

std::vector<std::string> links_to(const LinksByNode& links, const fs::path& node) {
    const auto at = links.find(node);
    return at == links.end() ? std::vector<std::string>{} : at->second;
}

void add_usb(SerialDevice& d, const fs::path& hw, const std::string& bus, const fs::path& sys) {
    // usb-serial ports hang off the USB interface; cdc_acm's tty is the
    // interface itself. Name the USB driver (ch341, not ch341-uart).
    const fs::path interface = bus == "usb-serial" ? hw.parent_path() : hw;
    if (const std::string driver = link_name(interface / "driver"); !driver.empty())
        d.driver = driver;
    if (const auto usb = usb_device_above(interface, sys)) {
        UsbInfo info;
        info.vendor_id = attribute(*usb / "idVendor").value_or("");
        info.product_id = attribute(*usb / "idProduct").value_or("");
        info.manufacturer = attribute(*usb / "manufacturer");
        info.product = attribute(*usb / "product");
        info.serial = attribute(*usb / "serial");
        d.usb = info;
    }
    d.bus = "usb";
}

// The device behind SYS/class/tty/NAME; nothing for a virtual console or an
// empty serial8250 slot.
std::optional<SerialDevice> device_of(const std::string& name, const fs::path& tty,
                                      const SerialRoots& roots, SerialListing& listing) {
    std::error_code ec;
    const auto link = fs::symlink_status(tty / "device", ec);
    if (link.type() == fs::file_type::not_found) return std::nullopt; // a virtual console
    if (ec) {
        listing.unreadable.push_back({tty.string(), ec.message()});
        return std::nullopt;
    }
    fs::path hw = resolved(tty / "device");
    std::string bus = link_name(hw / "subsystem");
    // Kernels from 6.3 put a serial-base port and controller between the
    // tty and its UART.
    for (int i = 0; i < 2 && bus == "serial-base"; ++i) {
        hw = hw.parent_path();
        bus = link_name(hw / "subsystem");
    }
    // serial8250 keeps a slot for every legacy port whether or not a UART
    // answered its probe; the kernel says which did through the type.
    if (bus == "platform" && hw.filename() == "serial8250" &&
        number_attribute(tty / "type").value_or(0) == 0)
        return std::nullopt;

    SerialDevice d;
    d.name = name;
    d.device = roots.dev + (roots.dev == "/" ? "" : "/") + name;
    d.bus = bus;
    d.driver = link_name(hw / "driver");
    if (bus == "usb-serial" || bus == "usb") add_usb(d, hw, bus, fs::path(roots.sys));
    d.latency_timer_ms = number_attribute(hw / "latency_timer");
    if (d.latency_timer_ms)
        d.latency_timer_path = roots.sys + "/class/tty/" + name + "/device/latency_timer";
    return d;
}

} // namespace

SerialRoots SerialRoots::from_environment() {
    return {root_from("KESTREL_SYS_ROOT", "/sys"), root_from("KESTREL_DEV_ROOT", "/dev")};
}

std::vector<std::pair<std::string, std::string>> com_ports() {
    std::vector<std::pair<std::string, std::string>> ports;
    for (unsigned k = 1; k <= KESTREL_PORT_COUNT; ++k) {
        char path[KESTREL_DEVICE_PATH_MAX];
        if (kestrel_port_device(k, path, sizeof path) != 0) continue; // too long to open anyway
        ports.emplace_back("COM" + std::to_string(k), path);
    }
    return ports;
}

SerialListing list_serial_devices(const SerialRoots& roots) {
    const fs::path sys(roots.sys), dev(roots.dev);
    const fs::path class_tty = sys / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(class_tty, ec);
    if (ec) throw ListingError({class_tty.string(), ec.message()});

    SerialListing listing;
    std::vector<std::pair<std::string, fs::path>> com_nodes;
    for (const auto& [com, path] : com_ports())
        com_nodes.emplace_back(com, resolved(under_dev_root(path, roots)));
    const LinksByNode by_id =
        links_in(dev / "serial" / "by-id", roots.dev + "/serial/by-id", nullptr, listing);
    const LinksByNode aliases = links_in(dev, roots.dev, serial_alias, listing);

    // The consoles the kernel writes to now, as "tty0 ttyS0".
    std::vector<std::string> consoles;
    std::istringstream active(attribute(class_tty / "console" / "active").value_or(""));
    for (std::string word; active >> word;)
        consoles.push_back(word);

    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto d = device_of(name, class_tty / name, roots, listing);
        if (!d) continue;
        const fs::path node = resolved(dev / name);
        d->by_id = links_to(by_id, node);
        d->aliases = links_to(aliases, node);
        for (const auto& [com, target] : com_nodes)
            if (target == node) d->com.push_back(com);
        d->console = std::find(consoles.begin(), consoles.end(), name) != consoles.end();
        listing.devices.push_back(std::move(*d));
    }
    if (ec) listing.unreadable.push_back({class_tty.string(), ec.message()});
    std::sort(
        listing.devices.begin(), listing.devices.end(),
        [](const SerialDevice& a, const SerialDevice& b) { return natural_less(a.name, b.name); });
    return listing;
}

} // namespace kestrelctl
