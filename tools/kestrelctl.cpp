// kestrelctl: the reader from a shell. One invocation opens the port, runs one
// command (one library call, or a run of them for the dumps) and closes it.
#include "commands.h"
#include "errno_names.h"
#include "files.h"
#include "finish.h"
#include "kestrel.h"
#include "open_error.h"
#include "parse.h"
#include "platform.h"
#include "port_map.h"
#include "server_words.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef KESTREL_VERSION
#define KESTREL_VERSION "unknown"
#endif

namespace {

using namespace kestrelctl;

// PortOpen, and when it fails, the reason on stderr (and in --json).
// What the port opens, for messages.
std::string port_device(const Options& o) {
    char path[KESTREL_DEVICE_PATH_MAX];
    if (kestrel_port_device(o.port, path, sizeof path) == 0) return path;
    // Longer than a path can be: still named as it was given.
    const char* given = std::getenv(("KESTREL_COM" + std::to_string(o.port)).c_str());
    return given != nullptr ? given : "";
}

std::optional<int32_t> open_port(const Options& o, const std::string& name) {
    errno = 0;
    const int32_t port = PortOpen(o.port - 1, o.baud);
    if (port >= 0) return port;
    const int err = errno;
    const std::string device = port_device(o);
    const std::string said = err == ECONNABORTED ? server_words(device) : std::string();
    const auto lines = open_failure(o.port, device, o.baud, err, said);
    if (o.json) {
        Json j;
        j.put("command", name);
        j.put("port", o.port);
        j.put("operation", "PortOpen");
        j.put("result", port);
        j.put("device", device);
        j.put("baud", o.baud);
        if (err != 0) j.put("errno", errno_name(err));
        j.put("message", lines.front());
        std::printf("%s\n", j.str().c_str());
        std::fflush(stdout);
    }
    for (const auto& l : lines)
        complain(name, l);
    return std::nullopt;
}

// What the command line asks for, up to the job; an exit status when that is all.
struct Start {
    Options options;
    Plan plan;
    Job job;
    std::optional<int> exit;
};

Start start(int argc, char** argv, std::vector<uint8_t>& input) {
    Start s;
    try {
        s.options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
        s.plan = plan(s.options);
    } catch (const UsageError& e) {
        complain("", e.what());
        s.exit = usage;
        return s;
    }
    if (s.plan.version || !s.plan.help.empty()) {
        const std::string text = s.plan.version ? "kestrelctl " KESTREL_VERSION "\n" : s.plan.help;
        std::fputs(text.c_str(), stdout);
        s.exit = ok;
        if (!stdout_closed()) {
            complain("", std::string("cannot write stdout: ") + std::strerror(errno));
            s.exit = file_failed;
        }
    } else if (s.options.input && !read_input(*s.options.input, input)) {
        complain(s.plan.name,
                 "cannot read " + file_name(*s.options.input, false) + ": " + std::strerror(errno));
        s.exit = file_failed;
    } else {
        try {
            s.job = prepare(s.plan, s.options, s.options.input ? &input : nullptr);
        } catch (const UsageError& e) {
            complain("", e.what());
            s.exit = usage;
        }
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    binary_stdio();
    std::vector<uint8_t> input;
    Start s = start(argc, argv, input);
    if (s.exit) return *s.exit;
    const Options& o = s.options;
    // Before the first library call: the library reads it on every transaction.
    if (o.trace) setenv("KESTREL_TRACE", o.trace->c_str(), 1);

    // The output file is made before the port opens, so that a path that
    // cannot be written costs no transaction.
    std::unique_ptr<OutputFile> output;
    if (o.output) {
        output = std::make_unique<OutputFile>(*o.output);
        if (!output->open()) {
            complain(s.plan.name,
                     "cannot write " + file_name(*o.output, true) + ": " + std::strerror(errno));
            return file_failed;
        }
    }
    Report r;
    if (const auto* local = std::get_if<LocalJob>(&s.job)) {
        (*local)(r);
        return finish(o, s.plan.name, r, output.get());
    }
    if (!o.device.empty())
        setenv(("KESTREL_COM" + std::to_string(o.port)).c_str(), o.device.c_str(), 1);
    const auto opened = open_port(o, s.plan.name);
    if (!opened) return no_port;
    int32_t port = *opened;
    errno = 0; // what the first failed call leaves is its own cause
    std::get<PortJob>(s.job)(port, r);
    if (r.code != 0 && r.error != 0)
        if (auto why = kestreld_failure(port_device(o), o.baud, r.error, true)) r.reason = *why;
    if (port >= 0)
        if (const int32_t closed = PortClose(port); r.code == 0 && closed != 0)
            r.call("PortClose", closed);
    return finish(o, s.plan.name, r, output.get());
}
