#include "ports.h"

#include "port_map.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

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

// A sysfs attribute without the kernel's newline; nothing when unreadable.
std::optional<std::string> attribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::optional<int> number_attribute(const fs::path& file) {
    const auto text = attribute(file);
    if (!text || text->empty() || text->size() > 9) return std::nullopt;
    int value = 0;
    for (const char c : *text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The last part of a link's target: subsystem and driver links name the bus
// or driver that way.
std::string link_name(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : r;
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

// Links in DIR (those whose name `wanted` accepts) that end at `node`.
std::vector<std::string> links_to(const fs::path& dir, const std::string& shown_dir,
                                  const fs::path& node, bool (*wanted)(const std::string&)) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code link_ec;
        if (!wanted(name) || !it->is_symlink(link_ec)) continue;
        if (resolved(it->path()) == node) found.push_back(shown_dir + "/" + name);
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool any_name(const std::string&) {
    return true;
}

bool serial_alias(const std::string& name) {
    return name.size() > 6 && name.starts_with("serial") &&
           std::all_of(name.begin() + 6, name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Names compare piece by piece, runs of digits by their value: ttyS2 < ttyS10.
bool natural_less(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei]))
                ++ei;
            while (ej < b.size() && digit(b[ej]))
                ++ej;
            std::string_view na(a.data() + i, ei - i), nb(b.data() + j, ej - j);
            while (na.size() > 1 && na.front() == '0')
                na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0')
                nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    return a < b;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string optional_text(const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
}

std::string list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& t : texts)
        out.append(out.size() > 1 ? "," : "").append(json_string(t));
    return out + "]";
}

std::string joined(const std::vector<std::string>& texts, const char* separator) {
    std::string out;
    for (const auto& t : texts)
        out += (out.empty() ? "" : separator) + t;
    return out;
}

} // namespace

SerialRoots SerialRoots::from_environment() {
    return {root_from("KESTREL_SYS_ROOT", "/sys"), root_from("KESTREL_DEV_ROOT", "/dev")};
}

std::vector<std::pair<std::string, std::string>> com_ports() {
    std::vector<std::pair<std::string, std::string>> ports;
    for (unsigned k = 1; k <= 8; ++k) {
        char path[KESTREL_DEVICE_PATH_MAX];
        if (kestrel_port_device(k, path, sizeof path) != 0) continue; // too long to open anyway
        ports.emplace_back("COM" + std::to_string(k), path);
    }
    return ports;
}

std::vector<SerialDevice> list_serial_devices(const SerialRoots& roots) {
    const fs::path sys(roots.sys), dev(roots.dev);
    const fs::path class_tty = sys / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(class_tty, ec);
    if (ec) throw std::runtime_error("cannot read " + class_tty.string() + ": " + ec.message());

    const auto coms = com_ports();
    std::vector<std::pair<std::string, fs::path>> com_nodes;
    for (const auto& [com, path] : coms)
        com_nodes.emplace_back(com, resolved(under_dev_root(path, roots)));

    // The consoles the kernel writes to now, as "tty0 ttyS0".
    std::vector<std::string> consoles;
    std::istringstream active(attribute(class_tty / "console" / "active").value_or(""));
    for (std::string word; active >> word;)
        consoles.push_back(word);

    std::vector<SerialDevice> found;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const fs::path tty = class_tty / name;
        if (!present(tty / "device")) continue; // a virtual console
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
            continue;

        SerialDevice d;
        d.name = name;
        d.device = roots.dev + (roots.dev == "/" ? "" : "/") + name;
        d.bus = bus;
        d.driver = link_name(hw / "driver");
        if (bus == "usb-serial" || bus == "usb") {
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
        d.latency_timer_ms = number_attribute(hw / "latency_timer");
        if (d.latency_timer_ms)
            d.latency_timer_path = roots.sys + "/class/tty/" + name + "/device/latency_timer";

        const fs::path node = resolved(dev / name);
        d.by_id = links_to(dev / "serial" / "by-id", roots.dev + "/serial/by-id", node, any_name);
        d.aliases = links_to(dev, roots.dev, node, serial_alias);
        for (const auto& [com, target] : com_nodes)
            if (target == node) d.com.push_back(com);
        d.console = std::find(consoles.begin(), consoles.end(), name) != consoles.end();
        found.push_back(std::move(d));
    }
    std::sort(found.begin(), found.end(), [](const SerialDevice& a, const SerialDevice& b) {
        return natural_less(a.name, b.name);
    });
    return found;
}

std::string ports_json(const std::vector<SerialDevice>& devices) {
    std::string out = "{\"command\":\"ports\",\"devices\":[";
    for (size_t i = 0; i < devices.size(); ++i) {
        const SerialDevice& d = devices[i];
        out += i ? ",{" : "{";
        out += "\"name\":" + json_string(d.name) + ",\"device\":" + json_string(d.device) +
               ",\"by_id\":" + list(d.by_id) + ",\"aliases\":" + list(d.aliases) +
               ",\"driver\":" + json_string(d.driver) + ",\"bus\":" + json_string(d.bus) +
               ",\"usb\":";
        if (d.usb)
            out += "{\"vendor_id\":" + json_string(d.usb->vendor_id) +
                   ",\"product_id\":" + json_string(d.usb->product_id) +
                   ",\"manufacturer\":" + optional_text(d.usb->manufacturer) +
                   ",\"product\":" + optional_text(d.usb->product) +
                   ",\"serial\":" + optional_text(d.usb->serial) + "}";
        else
            out += "null";
        out += ",\"latency_timer_ms\":" +
               (d.latency_timer_ms ? std::to_string(*d.latency_timer_ms) : std::string("null"));
        out += ",\"com\":" + list(d.com) + ",\"console\":" + (d.console ? "true" : "false") + "}";
    }
    out += "],\"com_ports\":{";
    bool first = true;
    for (const auto& [com, path] : com_ports()) {
        out += (first ? "" : ",") + json_string(com) + ":" + json_string(path);
        first = false;
    }
    return out + "}}\n";
}

std::string ports_text(const std::vector<SerialDevice>& devices) {
    if (devices.empty()) return "No serial devices found.\n";
    std::string out;
    for (const SerialDevice& d : devices) {
        out += d.device;
        if (!d.com.empty()) out += "  (" + joined(d.com, ", ") + ")";
        out += "\n    driver         " + (d.driver.empty() ? std::string("none") : d.driver) +
               " on " + (d.bus.empty() ? std::string("?") : d.bus) + "\n";
        for (const auto& link : d.by_id)
            out += "    by-id          " + link + "\n";
        for (const auto& link : d.aliases)
            out += "    alias          " + link + "\n";
        if (d.console)
            out += "    console        the kernel's console is on it (console= on its command\n"
                   "                   line), and a login prompt may be too: free it first\n";
        if (d.usb) {
            out += "    usb id         " + d.usb->vendor_id + ":" + d.usb->product_id + "\n";
            if (d.usb->manufacturer) out += "    manufacturer   " + *d.usb->manufacturer + "\n";
            if (d.usb->product) out += "    product        " + *d.usb->product + "\n";
            if (d.usb->serial) out += "    serial number  " + *d.usb->serial + "\n";
        }
        if (d.latency_timer_ms) {
            out += "    latency timer  " + std::to_string(*d.latency_timer_ms) + " ms\n";
            if (*d.latency_timer_ms > 1)
                out += "      Every reply waits for it. Lower it to 1 ms with the udev rule\n"
                       "      60-kestrel-ftdi-latency.rules (kestrel-tools), or until unplugged:\n"
                       "      echo 1 | sudo tee " +
                       d.latency_timer_path + "\n";
        }
    }
    return out;
}

int run_ports(bool json) {
    std::vector<SerialDevice> devices;
    try {
        devices = list_serial_devices(SerialRoots::from_environment());
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "kestrelctl: ports: %s\n", e.what());
        if (json)
            std::printf("{\"command\":\"ports\",\"message\":%s}\n", json_string(e.what()).c_str());
        return 5;
    }
    std::fputs((json ? ports_json(devices) : ports_text(devices)).c_str(), stdout);
    return 0;
}

} // namespace kestrelctl
