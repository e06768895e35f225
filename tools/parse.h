// The command line of kestrelctl, from words to a prepared command; nothing
// here opens a port, reads a file or exits, so it runs on any input.
#pragma once

#include "commands.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrelctl {

struct Options {
    unsigned port = 1; // COM number, as an operator sees it
    std::string device;
    unsigned baud = 9600;
    bool json = false;
    bool help = false;
    bool version = false;
    bool verify = false;
    bool reconnect = false;
    bool probe = false;
    std::optional<std::string> trace;  // --trace FILE, - for stderr
    std::optional<std::string> input;  // --input FILE, - for stdin
    std::optional<std::string> output; // --output FILE, - for stdout
    std::optional<unsigned> interval;  // --interval MS
    std::vector<std::string> words;    // command and its arguments
};

// Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

// What to do: print help or the version, or run a command.
struct Plan {
    std::string help;     // the text to print, when help was asked for
    bool version = false; // print the version
    const Command* command = nullptr;
    std::string name; // "h4150 read"
    std::vector<std::string> args;
};

// Throws UsageError: unknown or misplaced options and commands.
Plan plan(const Options& o);

// The command's work, given the bytes of --input (read by the caller).
// Throws UsageError, prefixed with the command's name.
Job prepare(const Plan& p, const Options& o, const std::vector<uint8_t>* input);

extern const char* const usage_line;

// The shortest --interval: polls of a reader that is gone fail at once, and
// a watch must not spin on them.
inline constexpr unsigned min_interval_ms = 10;

} // namespace kestrelctl
