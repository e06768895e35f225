/*
 * Turns the TOML file into a Config, or throws a ConfigError at the first thing wrong. read_config
 * walks the top-level keys and hands each reader table to reader_of and the mqtt table to mqtt_of;
 * these take single values through text_of and number_of, which check type and range. Unknown keys
 * are refused at each level, so a misspelt setting is not silently ignored. Rules that join
 * several keys are tested after a table has been walked, when its values are all in.
 */
#include "config.h"

#include "kestrel.h"
#include "kestreld_message.h"
#include "port_url.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

namespace kestreld {
namespace {

// Takes the line from the node at fault. As it never returns, callers can use a pointer after its
// null test, and watch_of can end without a return value.
[[noreturn]] void refuse(const std::string& path, const toml::source_region& where,
                         const std::string& what) {
    throw ConfigError(path + ":" + std::to_string(where.begin.line) + ": " + what);
}

std::string text_of(const std::string& path, const toml::node& node, const std::string& key) {
    const auto* s = node.as_string();
    if (s == nullptr) refuse(path, node.source(), key + " must be a string");
    return s->get();
}

// low and high are themselves allowed. The limits the callers pass also keep their casts to
// narrower types from losing anything: 86400000 still fits an int.
int64_t number_of(const std::string& path, const toml::node& node, const std::string& key,
                  int64_t low, int64_t high) {
    const auto* n = node.as_integer();
    if (n == nullptr) refuse(path, node.source(), key + " must be a whole number");
    if (n->get() < low || n->get() > high)
        refuse(path, node.source(),
               key + " must be from " + std::to_string(low) + " to " + std::to_string(high));
    return n->get();
}

// Starts from a fresh WatchConfig and sets only kind and block, so interval_ms in the result is
// the default and the caller has to put its own back.
WatchConfig watch_of(const std::string& path, const toml::node& node) {
    const std::string text = text_of(path, node, "watch");
    WatchConfig w;
    if (text == "h4100") {
        w.kind = WatchConfig::Kind::h4100;
        return w;
    }
    if (text.rfind("em4469 ", 0) == 0) {
        // "em4469 12" leaves "12" after the seven characters of the prefix. At most two digits are
        // let through, so stoi can neither throw nor overflow; "em4469 123", "em4469 x" and a
        // block the library calls unreadable all fall through to the refusal below.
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
    // Remembers that the key was there, so a table without a device gets its own message after the
    // loop.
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
            // toml++ walks a table in key order, so interval_ms has been read before watch.
            // Without this copy the fresh WatchConfig would put the default interval back.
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

bool loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The password file: the owner's alone, since it holds the broker's password.
std::string password_from(const std::string& path, const toml::node& node,
                          const std::string& file) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0)
        refuse(path, node.source(), "password_file " + file + ": " + std::strerror(errno));
    // One permission bit for group or others is enough to refuse: 0640 and 0604 fail, 0600 and
    // 0400 pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse(path, node.source(),
               "password_file " + file + " can be read by others (chmod 600 it)");
    std::ifstream in(file);
    std::string password;
    // The password is the first line without its newline; later lines are ignored.
    std::getline(in, password);
    return password;
}

// The table's presence alone enables MQTT. Keys that are not given keep the defaults of
// MqttConfig.
MqttConfig mqtt_of(const std::string& path, const toml::node& node) {
    const auto* table = node.as_table();
    if (table == nullptr) refuse(path, node.source(), "mqtt must be a table");
    MqttConfig m;
    m.enabled = true;
    bool plaintext_allowed = false;
    // Tells after the loop whether the key was given, and lets the refusal of plaintext point to
    // the broker's line, not the table's.
    const toml::node* broker = nullptr;
    for (const auto& [key, value] : *table) {
        const std::string k(key.str());
        if (k == "broker") {
            broker = &value;
            const std::string url = text_of(path, value, k);
            m.tls = url.rfind("mqtts://", 0) == 0;
            if (!m.tls && url.rfind("mqtt://", 0) != 0)
                refuse(path, value.source(),
                       "broker must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
            // The default for TLS; without it the port stays 1883. A port in the URL replaces
            // either one below.
            if (m.tls) m.port = 8883;
            std::string rest = url.substr(m.tls ? 8 : 7);
            const size_t colon = rest.rfind(':');
            if (colon != std::string::npos) {
                const std::string port = rest.substr(colon + 1);
                // Digits and length are tested first, so stoi gets five digits at most: 99999
                // converts without overflow and then fails the range.
                if (port.empty() || port.size() > 5 ||
                    port.find_first_not_of("0123456789") != std::string::npos ||
                    std::stoi(port) < 1 || std::stoi(port) > 65535)
                    refuse(path, value.source(), "the broker's port must be 1 to 65535");
                m.port = std::stoi(port);
                rest.resize(colon);
            }
            if (rest.empty())
                refuse(path, value.source(),
                       "broker must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
            m.host = rest;
        } else if (k == "cafile" || k == "certfile" || k == "keyfile") {
            const std::string file = text_of(path, value, k);
            // Tested while reading, so a missing file is reported with the line that names it. An
            // empty name fails here too, so an empty cafile after the loop means that the key was
            // not given.
            if (access(file.c_str(), R_OK) != 0)
                refuse(path, value.source(), k + " " + file + ": " + std::strerror(errno));
            (k == "cafile" ? m.cafile : k == "certfile" ? m.certfile : m.keyfile) = file;
        } else if (k == "topic") {
            m.topic = text_of(path, value, k);
            // # and + are MQTT's wildcards for subscriptions and may not stand in a topic that is
            // published to.
            if (m.topic.empty() || m.topic.find_first_of("#+") != std::string::npos)
                refuse(path, value.source(), "topic must be a topic prefix without # or +");
        } else if (k == "client_id") {
            m.client_id = text_of(path, value, k);
        } else if (k == "username") {
            m.username = text_of(path, value, k);
        } else if (k == "password_file") {
            m.password = password_from(path, value, text_of(path, value, k));
        } else if (k == "allow_plaintext") {
            const auto* b = value.as_boolean();
            if (b == nullptr) refuse(path, value.source(), "allow_plaintext must be true or false");
            plaintext_allowed = b->get();
        } else {
            refuse(path, value.source(), "unknown key " + k + " in mqtt");
        }
    }
    if (broker == nullptr) refuse(path, node.source(), "mqtt has no broker");
    if (m.tls && m.cafile.empty())
        refuse(path, node.source(), "mqtts:// needs cafile, the broker's certificate authority");
    // Refuses one without the other: both empty or both set passes.
    if (m.certfile.empty() != m.keyfile.empty())
        refuse(path, node.source(), "certfile and keyfile go together");
    // Badge numbers are credentials: in the clear only over the loopback.
    if (!m.tls && !loopback(m.host) && !plaintext_allowed)
        refuse(path, broker->source(),
               "mqtt:// to " + m.host +
                   " sends badge numbers in the clear; set allow_plaintext = true to allow it");
    return m;
}

} // namespace

Config read_config(const std::string& path) {
    toml::table top;
    try {
        // A syntax error is rethrown in the same FILE:LINE form as refuse uses, so the caller has
        // one type to catch.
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
            // The names are keys of one TOML table, where a duplicate is a parse error, so no two
            // readers in the list share a name.
            for (const auto& [name, reader] : *readers)
                c.readers.push_back(reader_of(path, std::string(name.str()), reader));
        } else if (k == "hold_lease_ms") {
            // The lower limit of 100 keeps 0 free to mean that the key was not set.
            c.hold_lease_ms = static_cast<int>(number_of(path, value, k, 100, 86400000));
        } else if (k == "mqtt") {
            c.mqtt = mqtt_of(path, value);
        } else if (k == "group") {
            c.group = text_of(path, value, k);
            if (c.group.empty()) refuse(path, value.source(), "group must be a group's name");
        } else {
            refuse(path, value.source(), "unknown key " + k);
        }
    }
    // An empty reader table ends here as well as a missing one. There is no node to point to, so
    // the message has no line.
    if (c.readers.empty()) throw ConfigError(path + ": no [reader.NAME] table");
    return c;
}

} // namespace kestreld
