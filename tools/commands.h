// The kestrelctl commands: each checks its arguments first and then hands back
// the work to run, on the open port or without one.
#pragma once

#include "arguments.h"
#include "json.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrelctl {

// What a run produced: the export that gave the last (or failing) result, its
// code, and the output for stdout or the JSON object.
struct Report {
    const char* operation = nullptr; // none: a command that calls no export (ports)
    int code = 0;
    int error = 0;                  // errno after the failed call
    std::string reason;             // in place of errno's meaning, when the port knows better
    std::string where;              // the word or block a multi-transaction run failed on
    std::string text;               // stdout: the result, or what was read before a failure
    Json json;                      // fields after command, port, operation and result
    std::string mismatch;           // --verify read back something else: what
    std::string local_error;        // a local file or directory failed (exit 5): why
    std::vector<std::string> notes; // said on stderr, in text mode, without failing
    bool has_raw = false;           // raw holds the bytes for --output
    std::vector<uint8_t> raw;
    bool streamed = false; // the command printed its own lines (watch)
    int exit_status = -1;  // a streamed run that ended for its own reason (watch: reader lost)

    // Records the result of one library call, and why it failed from errno;
    // true when it is 0. errno is cleared for the next call: a call that
    // succeeds leaves it as it was.
    bool call(const char* op, int result) {
        const int err = errno;
        operation = op;
        code = result;
        error = result == 0 ? 0 : err;
        errno = 0;
        return result == 0;
    }
};

// The work of a command: on the open port, or on its own (a listing).
// A job that closes and reopens the port (a watch that reconnects) leaves the
// handle it holds in `port`, or -1 for none.
using PortJob = std::function<void(int32_t& port, Report&)>;
using LocalJob = std::function<void(Report&)>;
using Job = std::variant<PortJob, LocalJob>;

// Whether a job holds work to run.
inline bool has_work(const Job& job) {
    return std::visit([](const auto& work) { return static_cast<bool>(work); }, job);
}

// Options a command may take besides the port options.
enum Accepts : unsigned {
    takes_input = 1,      // --input FILE in place of the data arguments
    takes_output = 2,     // --output FILE: the raw bytes read
    takes_verify = 4,     // --verify: read back what was written
    takes_interval = 8,   // --interval MS
    takes_reconnect = 16, // --reconnect
    takes_probe = 32      // --probe
};

// What the options give a command, after its files were read.
struct Context {
    const std::vector<uint8_t>* input = nullptr; // the bytes of --input, when given
    bool verify = false;
    bool json = false;
    unsigned interval_ms = 200;
    bool reconnect = false;
    bool probe = false;
    unsigned com = 1; // the port, for a watch that reopens it
    unsigned baud = 9600;
    std::string device;  // what COMn opens, for messages
    std::string command; // its name ("h4100 watch"), for messages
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

    std::string name() const {
        return action.empty() ? std::string(family)
                              : std::string(family) + " " + std::string(action);
    }
};

// Every command, family by family, in the order of the help.
const std::vector<Command>& commands();

// The argument count check: "expects SYNOPSIS" when too few, "too many
// arguments" when too many.
void arity(Args args, size_t lo, size_t hi, std::string_view synopsis);

} // namespace kestrelctl
