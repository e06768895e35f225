/*
 * Turns the command line into an Options or throws UsageError with the reason. parse_options walks
 * the arguments once, gives each --reader value to parse_reader, and checks how the options go
 * together only after the last one. Whatever was not given keeps its initial value, by which the
 * caller can tell that the config file or a default should fill it.
 */
#include "options.h"

#include "kestreld_message.h"
#include "port_url.h"

#include <cstring>

namespace kestreld {

// The defaults named here are plain text, so a change to one of them has to be made here too.
const char* const usage_text =
    "usage: kestreld --reader NAME=DEVICE[,BAUD] ... [--socket PATH] [--foreground]\n"
    "       kestreld --config FILE [--socket PATH] [--foreground]\n"
    "  --config FILE                the readers, their watches and the socket (TOML)\n"
    "  --reader NAME=DEVICE[,BAUD]  a reader: DEVICE is what KESTREL_COMk takes (a path,\n"
    "                               tcp://HOST:PORT, rfc2217://HOST:PORT); BAUD 9600\n"
    "  --socket PATH                where clients connect (/run/kestrel/kestreld.sock)\n"
    "  --hold-lease MS              hang up on a holder silent this long (30000)\n"
    "  --foreground                 stay in the foreground, messages on stderr\n"
    "  --debug                      also say who did what: each open and call, with uid and pid\n"
    "  --help, --version\n"
    "The socket is made 0660 with the file's group (kestrel), in a folder made 0750 when\n"
    "missing; from a socket unit, the unit's socket and its group are taken.\n";

namespace {

bool all_digits(const std::string& s) {
    // At most 9 digits: 999999999 still fits an int, so the conversions after this check can
    // neither overflow nor throw.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

ReaderConfig parse_reader(const std::string& text) {
    // The first '=' divides; any later one belongs to the device.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) throw UsageError("--reader " + text + ": no '=' (NAME=DEVICE)");
    ReaderConfig r;
    r.name = text.substr(0, eq);
    if (!kestrel::good_reader_name(r.name.c_str(), r.name.size()))
        throw UsageError("--reader " + text +
                         ": the name is not 1 to 63 letters, digits, '-', '_' or '.'");
    r.device = text.substr(eq + 1);
    // Only a last comma followed by nothing but digits starts a rate. "desk=/dev/ttyS0,19200"
    // gives the device /dev/ttyS0 at 19200, while "desk=/dev/a,b" keeps its comma in the device
    // and the default rate.
    const size_t comma = r.device.rfind(',');
    if (comma != std::string::npos && all_digits(r.device.substr(comma + 1))) {
        r.rate = static_cast<uint32_t>(std::stoul(r.device.substr(comma + 1)));
        r.device.resize(comma);
    }
    // Checked after the rate is cut off, so "desk=,9600" is caught too.
    if (r.device.empty()) throw UsageError("--reader " + text + ": no device after '='");
    if (r.rate == 0) throw UsageError("--reader " + text + ": the rate must be above 0");
    if (r.device.rfind("kestreld:", 0) == 0)
        throw UsageError("--reader " + text +
                         ": a kestreld: reader cannot be a device of kestreld");
    return r;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves the loop's own i forward, so the value is not read as the next option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--reader") {
            ReaderConfig r = parse_reader(value());
            // Names must be unique because a reload and the watches find a reader by its name.
            for (const ReaderConfig& other : o.readers)
                if (other.name == r.name) throw UsageError("reader " + r.name + " named twice");
            o.readers.push_back(std::move(r));
        } else if (arg == "--config") {
            o.config_path = value();
            if (o.config_path.empty()) throw UsageError("--config needs a file");
        } else if (arg == "--socket") {
            o.socket_path = value();
            if (o.socket_path.empty()) throw UsageError("--socket needs a path");
        } else if (arg == "--hold-lease") {
            const std::string v = value();
            // The digits are checked first, so stol sees only a number. The minimum also keeps out
            // 0, which stands for not given.
            if (!all_digits(v) || std::stol(v) < 100)
                throw UsageError("--hold-lease needs milliseconds, 100 or more");
            o.hold_lease_ms = static_cast<int>(std::stol(v));
        } else if (arg == "--debug") {
            o.debug = true;
        } else if (arg == "--foreground") {
            o.foreground = true;
        } else if (arg == "--help" || arg == "-h") {
            o.help = true;
            // Returns at once, so help needs no reader and later arguments are not looked at; an
            // error in an earlier one has already been thrown.
            return o;
        } else if (arg == "--version") {
            o.version = true;
            return o;
        } else {
            throw UsageError("unknown option " + arg);
        }
    }
    if (!o.config_path.empty() && !o.readers.empty())
        throw UsageError("--reader and --config do not go together");
    if (o.config_path.empty() && o.readers.empty())
        throw UsageError("no reader (--reader NAME=DEVICE[,BAUD] or --config FILE)");
    // Counts only --reader entries, since the config file has not been read yet.
    if (o.readers.size() > max_readers)
        throw UsageError("at most " + std::to_string(max_readers) + " readers");
    return o;
}

} // namespace kestreld
