// The kestrelctl commands: each checks its arguments first and then hands back
// the work to run on the open port.
#pragma once

#include "cli.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelctl {

// What a run produced: the export that gave the last (or failing) result, its
// code, and the output for stdout or the JSON object.
struct Report {
    const char* operation = nullptr;
    int code = 0;
    std::string where;       // the word or block a multi-transaction run failed on
    std::string text;        // stdout: the result, or what was read before a failure
    Json json;               // fields after command, port, operation and result
    std::string mismatch;    // --verify read back something else: what
    std::string local_error; // a local file or directory failed (exit 5): why
    bool has_raw = false;    // raw holds the bytes for --output
    std::vector<uint8_t> raw;
    bool streamed = false; // the command printed its own lines (watch)

    // Records the result of one library call; true when it is 0.
    bool call(const char* op, int result) {
        operation = op;
        code = result;
        return result == 0;
    }
};

using Job = std::function<void(int32_t port, Report&)>;

// Options a command may take besides the port options.
enum Accepts : unsigned {
    takes_input = 1,    // --input FILE in place of the data arguments
    takes_output = 2,   // --output FILE: the raw bytes read
    takes_verify = 4,   // --verify: read back what was written
    takes_interval = 8, // --interval MS
};

// What the options give a command, after its files were read.
struct Context {
    const std::vector<uint8_t>* input = nullptr; // the bytes of --input, when given
    bool verify = false;
    bool json = false;
    unsigned interval_ms = 200;
};

using Args = std::span<const std::string>;

struct Command {
    std::string_view family;   // "h4150"
    std::string_view action;   // "read"; empty when the family is the command
    std::string_view synopsis; // "WORD"
    std::string_view summary;  // one line
    std::string_view details;  // the rest of its help
    unsigned accepts = 0;      // Accepts bits
    // Throws UsageError for bad input; nothing touches a port until the Job runs.
    std::function<Job(Args args, const Context& context)> prepare;
    bool opens_port = true; // false: the Job runs with port -1 (a listing, say)

    std::string name() const {
        return action.empty() ? std::string(family)
                              : std::string(family) + " " + std::string(action);
    }
};

const std::vector<Command>& commands();

// The argument count check: "expects SYNOPSIS" when too few, "too many
// arguments" when too many.
void arity(Args args, size_t lo, size_t hi, std::string_view synopsis);

} // namespace kestrelctl
