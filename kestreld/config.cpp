#include "config.h"

#include "kestrel.h"
#include "kestreld_message.h"
#include "port_url.h"

#include <toml++/toml.h>

namespace kestreld {
namespace {

[[noreturn]] void refuse(const std::string& path, const toml::source_region& where,
                         const std::string& what) {
    throw ConfigError(path + ":" + std::to_string(where.begin.line) + ": " + what);
}

std::string text_of(const std::string& path, const toml::node& node, const std::string& key) {
    const auto* s = node.as_string();
    if (s == nullptr) refuse(path, node.source(), key + " must be a string");
    return s->get();
}

int64_t number_of(const std::string& path, const toml::node& node, const std::string& key,
                  int64_t low, int64_t high) {
    const auto* n = node.as_integer();
    if (n == nullptr) refuse(path, node.source(), key + " must be a whole number");
    if (n->get() < low || n->get() > high)
        refuse(path, node.source(),
               key + " must be from " + std::to_string(low) + " to " + std::to_string(high));
    return n->get();
}

WatchConfig watch_of(const std::string& path, const toml::node& node) {
    const std::string text = text_of(path, node, "watch");
    WatchConfig w;
    if (text == "h4100") {
        w.kind = WatchConfig::Kind::h4100;
        return w;
    }
    if (text.rfind("em4469 ", 0) == 0) {
        const std::string block = text.substr(7);
        if (!block.empty() && block.size() <= 2 &&
            block.find_first_not_of("0123456789") == std::string::npos) {
            const int b = std::stoi(block);
            if (kestrel_em4469_readable(static_cast<uint32_t>(b))) {
                w.kind = WatchConfig::Kind::em4469;
                w.block = static_cast<uint8_t>(b);
                return w;
            }
        }
    }
    refuse(path, node.source(), "watch must be \"h4100\" or \"em4469 BLOCK\" (0, 1 or 4..15)");
}

ReaderConfig reader_of(const std::string& path, const std::string& name, const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) refuse(path, node.source(), "reader." + name + " must be a table");
    if (!kestrel::good_reader_name(name.c_str(), name.size()))
        refuse(path, node.source(),
               "the reader name " + name + " is not 1 to 63 letters, digits, '-', '_' or '.'");
    ReaderConfig r;
    r.name = name;
    bool has_device = false;
    for (const auto& [key, value] : *table) {
        const std::string k(key.str());
        if (k == "device") {
            r.device = text_of(path, value, k);
            has_device = true;
            if (r.device.empty() || r.device.rfind("kestreld:", 0) == 0)
                refuse(path, value.source(), "device must be a path or a tcp:// or rfc2217:// URL");
        } else if (k == "baud") {
            r.rate = static_cast<uint32_t>(number_of(path, value, k, 1, 4000000));
        } else if (k == "watch") {
            const unsigned interval = r.watch.interval_ms;
            r.watch = watch_of(path, value);
            r.watch.interval_ms = interval;
        } else if (k == "interval_ms") {
            r.watch.interval_ms = static_cast<unsigned>(number_of(path, value, k, 20, 60000));
        } else {
            refuse(path, value.source(), "unknown key " + k + " in reader." + name);
        }
    }
    if (!has_device) refuse(path, node.source(), "reader." + name + " has no device");
    return r;
}

} // namespace

Config read_config(const std::string& path) {
    toml::table top;
    try {
        top = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        throw ConfigError(path + ":" + std::to_string(e.source().begin.line) + ": " +
                          std::string(e.description()));
    }
    Config c;
    c.socket_path = kestrel::kestreld_default_socket;
    for (const auto& [key, value] : top) {
        const std::string k(key.str());
        if (k == "socket") {
            c.socket_path = text_of(path, value, k);
            if (c.socket_path.empty()) refuse(path, value.source(), "socket must be a path");
        } else if (k == "reader") {
            const auto* readers = value.as_table();
            if (readers == nullptr) refuse(path, value.source(), "reader must be a table");
            for (const auto& [name, reader] : *readers)
                c.readers.push_back(reader_of(path, std::string(name.str()), reader));
        } else if (k == "group" || k == "mqtt") {
            refuse(path, value.source(), k + " is not supported by this kestreld yet");
        } else {
            refuse(path, value.source(), "unknown key " + k);
        }
    }
    if (c.readers.empty()) throw ConfigError(path + ": no [reader.NAME] table");
    return c;
}

} // namespace kestreld
