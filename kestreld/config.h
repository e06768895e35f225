// kestreld's configuration file (TOML): the socket and the readers, each
// with an optional watch. Read whole before anything starts.
#pragma once

#include "access.h"
#include "reader.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kestreld {

// A refused file: "FILE:LINE: what is wrong", one line.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Events to an MQTT broker (mqtt.h).
struct MqttConfig {
    bool enabled = false;
    std::string host;
    int port = 1883;
    bool tls = false;     // mqtts://
    std::string cafile;   // the broker's CA (required with mqtts://)
    std::string certfile; // our certificate, with keyfile, when the broker asks for one
    std::string keyfile;
    std::string topic = "kestrel";
    std::string client_id = "kestreld";
    std::string username;
    std::string password; // read from password_file
};

struct Config {
    std::string socket_path;
    std::string group = default_group; // the socket's
    std::vector<ReaderConfig> readers;
    int hold_lease_ms = 0; // 0: not set
    MqttConfig mqtt;
};

// Throws ConfigError.
Config read_config(const std::string& path);

} // namespace kestreld
