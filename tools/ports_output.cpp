// The listing as JSON and as text for a person.
#include "escape.h"
#include "ports.h"

#include <cstdlib>

namespace kestrelctl {
namespace {

using text::json_string;

// Keeps an absent value (null) apart from one that is present but empty ("").
std::string optional_text(const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
}

// The opening bracket makes the size 1, so a comma goes in only once an element is there: a and b
// give ["a","b"], no texts give [].
std::string list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const auto& t : texts)
        out.append(out.size() > 1 ? "," : "").append(json_string(t));
    return out + "]";
}

// Escapes for the terminal, where list escapes for JSON; do not swap one for the other.
std::string joined(const std::vector<std::string>& texts, const char* separator) {
    std::string out;
    for (const auto& t : texts)
        out.append(out.empty() ? "" : separator).append(text::escaped(t));
    return out;
}

// All five keys are written for every USB device. A vendor or product id that add_usb could not
// read is an empty string, while the three optional values become null.
std::string usb_json(const UsbInfo& usb) {
    return "{\"vendor_id\":" + json_string(usb.vendor_id) +
           ",\"product_id\":" + json_string(usb.product_id) +
           ",\"manufacturer\":" + optional_text(usb.manufacturer) +
           ",\"product\":" + optional_text(usb.product) +
           ",\"serial\":" + optional_text(usb.serial) + "}";
}

// "    label          value\n", the value escaped.
std::string field(const char* label, const std::string& value) {
    std::string line = "    ";
    line += label;
    // Pads to column 19 so that the values line up: four spaces and "latency timer" make 17, so
    // two more follow. A label of more than 15 characters would be cut here.
    line.resize(19, ' ');
    return line + text::escaped(value) + "\n";
}

// Leaves out the line of a value the device does not have, where usb_json writes null.
std::string usb_text(const UsbInfo& usb) {
    std::string out = field("usb id", usb.vendor_id + ":" + usb.product_id);
    if (usb.manufacturer) out += field("manufacturer", *usb.manufacturer);
    if (usb.product) out += field("product", *usb.product);
    if (usb.serial) out += field("serial number", *usb.serial);
    return out;
}

std::string probe_json(const PortProbe& p) {
    std::string out = "{\"outcome\":" + json_string(p.outcome);
    // An empty operation means that no result is given, as for busy, unopenable and skipped
    // devices. Their result field still holds 0, which would read as success if it were written.
    if (!p.operation.empty())
        out += ",\"operation\":" + json_string(p.operation) +
               ",\"result\":" + std::to_string(p.result);
    if (!p.errno_name.empty()) out += ",\"errno\":" + json_string(p.errno_name);
    if (!p.reason.empty()) out += ",\"reason\":" + json_string(p.reason);
    return out + "}";
}

// Matches the outcome strings set in ports_probe.cpp, so a new or renamed outcome must be handled
// here too. Those not named fall through to the last line, as in "busy, not probed: another
// program has it open".
std::string probe_text(const PortProbe& p) {
    if (p.outcome == "reader") return "a reader answered";
    if (p.outcome == "none") return "no reader answered (" + p.reason + ")";
    if (p.outcome == "skipped") return "not probed: " + p.reason;
    return p.outcome + ", not probed: " + p.reason; // busy, unopenable
}

std::string device_text(const SerialDevice& d) {
    std::string out = text::escaped(d.device);
    if (!d.com.empty()) out += "  (" + joined(d.com, ", ") + ")";
    out += '\n';
    // A device without driver and subsystem links shows as "none on ?", while devices_json leaves
    // both strings empty.
    out += field("driver", (d.driver.empty() ? std::string("none") : d.driver) + " on " +
                               (d.bus.empty() ? std::string("?") : d.bus));
    for (const auto& link : d.by_id)
        out += field("by-id", link);
    for (const auto& link : d.aliases)
        out += field("alias", link);
    // Laid out by hand over two lines, to the same 19 columns that field pads to.
    if (d.console)
        out += "    console        the kernel's console is on it (console= on its command\n"
               "                   line), and a login prompt may be too: free it first\n";
    if (d.usb) out += usb_text(*d.usb);
    if (d.probe) out += field("probe", probe_text(*d.probe));
    if (d.latency_timer_ms) {
        out += field("latency timer", std::to_string(*d.latency_timer_ms) + " ms");
        // A timer of 16 ms gets the hint, one of 1 ms only its value. device_of sets the path
        // whenever it sets the timer, so the command has a file to name.
        if (*d.latency_timer_ms > 1)
            out += "      Every reply waits for it. Lower it to 1 ms with the udev rule\n"
                   "      60-kestrel-ftdi-latency.rules (kestrel-tools), or until unplugged:\n"
                   "      echo 1 | sudo tee " +
                   text::escaped(d.latency_timer_path) + "\n";
    }
    return out;
}

} // namespace

// Missing USB data and a missing timer are written as null so that their keys stay, but "probe"
// appears only on devices that were probed.
std::string devices_json(const std::vector<SerialDevice>& devices) {
    std::string out = "[";
    for (const SerialDevice& d : devices) {
        out += out.size() > 1 ? ",{" : "{";
        out += "\"name\":" + json_string(d.name) + ",\"device\":" + json_string(d.device) +
               ",\"by_id\":" + list(d.by_id) + ",\"aliases\":" + list(d.aliases) +
               ",\"driver\":" + json_string(d.driver) + ",\"bus\":" + json_string(d.bus) +
               ",\"usb\":" + (d.usb ? usb_json(*d.usb) : std::string("null"));
        out += ",\"latency_timer_ms\":" +
               (d.latency_timer_ms ? std::to_string(*d.latency_timer_ms) : std::string("null"));
        out += ",\"com\":" + list(d.com) + ",\"console\":" + (d.console ? "true" : "false");
        if (d.probe) out += ",\"probe\":" + probe_json(*d.probe);
        out += "}";
    }
    return out + "]";
}

// One object keyed by COM name, in ascending order. A number whose path com_ports skipped as too
// long has no key.
std::string com_ports_json() {
    std::string out = "{";
    for (const auto& [com, path] : com_ports())
        out.append(out.size() > 1 ? "," : "")
            .append(json_string(com))
            .append(":")
            .append(json_string(path));
    return out + "}";
}

// Also serves the failed listing, where list_ports passes the single folder that could not be
// read.
std::string unreadable_json(const std::vector<Unreadable>& unreadable) {
    std::string out = "[";
    for (const auto& u : unreadable)
        out.append(out.size() > 1 ? ",{\"path\":" : "{\"path\":")
            .append(json_string(u.path))
            .append(",\"error\":")
            .append(json_string(u.error))
            .append("}");
    return out + "]";
}

std::string ports_text(const std::vector<SerialDevice>& devices) {
    std::string out = devices.empty() ? "No serial devices found.\n" : "";
    for (const SerialDevice& d : devices)
        out += device_text(d);
    // Where each COM number leads, also when no device listed above is there.
    out += "COM ports\n";
    // list_ports gets here after probe_ports has returned and put $KESTREL_COMn back, so the paths
    // and the markers show the user's settings, not the last device probed.
    for (const auto& [com, path] : com_ports()) {
        const char* set = std::getenv(("KESTREL_" + com).c_str());
        std::string line = field(com.c_str(), path);
        // A variable that is set but empty gets no marker. The marker goes in before the newline
        // that field has already appended, so it stays on the line of its port.
        if (set != nullptr && *set != '\0')
            line.insert(line.size() - 1, "  ($KESTREL_" + com + ")");
        out += line;
    }
    return out;
}

} // namespace kestrelctl
