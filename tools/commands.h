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
    std::string where; // the word or block a multi-transaction run failed on
    std::string text;  // stdout on success
    Json json;         // fields after command, port, operation and result

    // Records the result of one library call; true when it is 0.
    bool call(const char* op, int result) {
        operation = op;
        code = result;
        return result == 0;
    }
};

using Job = std::function<void(int32_t port, Report&)>;

struct Command {
    std::string_view family;   // "h4150"
    std::string_view action;   // "read"; empty when the family is the command
    std::string_view synopsis; // "WORD"
    std::string_view summary;  // one line
    std::string_view details;  // the rest of its --help
    // Throws UsageError for bad input; nothing touches a port until the Job runs.
    std::function<Job(std::span<const std::string> args)> prepare;

    std::string name() const {
        return action.empty() ? std::string(family) : std::string(family) + " " + std::string(action);
    }
};

const std::vector<Command>& commands();

} // namespace kestrelctl
