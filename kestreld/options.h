// kestreld's command line.
#pragma once

#include "reader.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kestreld {

struct Options {
    std::vector<ReaderConfig> readers;
    std::string config_path; // readers and socket from this file instead
    std::string socket_path; // empty: the file's, or the default
    int hold_lease_ms = 0;   // 0: the file's, or the default
    std::string group;       // the socket's: the file's, or the default
    bool foreground = false;
    bool debug = false;
    bool help = false;
    bool version = false;
};

// The handle table's size: one COM number each.
inline constexpr size_t max_readers = 8;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError with a message of one line.
Options parse_options(int argc, char** argv);

// NAME=DEVICE[,BAUD]; throws UsageError.
ReaderConfig parse_reader(const std::string& text);

extern const char* const usage_text;

} // namespace kestreld
