// `ports`: the listing, as a command that opens no port.
#include "escape.h"
#include "families.h"
#include "ports.h"
#include "ports_probe.h"

#include <stdexcept>

namespace kestrelctl {
namespace {

// When SYS/class/tty itself cannot be read, the report gets the error and a one-entry "unreadable"
// but no "devices"; a directory that fails later only adds a note beside the devices that were
// found.
void list_ports(Report& r, const Context& ctx) {
    SerialListing listing;
    try {
        listing = list_serial_devices(SerialRoots::from_environment());
    } catch (const ListingError& e) {
        r.local_error = e.what();
        r.json.put_json("unreadable", unreadable_json({e.folder}));
        return;
    }
    // Has to come before the text and the JSON are built, since both print the probe stored in
    // each device.
    if (ctx.probe) probe_ports(listing.devices, ctx.com, ctx.baud);
    r.text = ports_text(listing.devices);
    r.json.put_json("devices", devices_json(listing.devices));
    r.json.put_json("com_ports", com_ports_json());
    r.json.put_json("unreadable", unreadable_json(listing.unreadable));
    for (const Unreadable& u : listing.unreadable)
        r.notes.push_back("could not read " + text::escaped(u.path) + ": " + u.error);
}

} // namespace

std::vector<Command> ports_commands() {
    return {
        {"ports", "", "", ports_summary, ports_details, takes_probe,
         [](Args a, const Context& ctx) -> Job {
             arity(a, 0, 0, "");
             // Captures ctx by value, so the job does not depend on the reference passed to this
             // call.
             return LocalJob([ctx](Report& r) { list_ports(r, ctx); });
         }},
    };
}

} // namespace kestrelctl
