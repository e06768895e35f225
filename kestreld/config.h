// kestreld's configuration file (TOML): the socket and the readers, each
// with an optional watch. Read whole before anything starts.
#pragma once

#include "reader.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kestreld {

// A refused file: "FILE:LINE: what is wrong", one line.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Config {
    std::string socket_path;
    std::vector<ReaderConfig> readers;
};

// Throws ConfigError.
Config read_config(const std::string& path);

} // namespace kestreld
