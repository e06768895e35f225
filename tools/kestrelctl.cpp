// kestrelctl: the reader from a shell. One invocation opens the port, runs one
// command (one library call, or a run of them for the dumps) and closes it.
#include "commands.h"
#include "kestrel.h"
#include "result_codes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef KESTREL_VERSION
#define KESTREL_VERSION "unknown"
#endif

namespace {

using namespace kestrelctl;

struct Options {
    unsigned port = 1; // COM number, as an operator sees it
    std::string device;
    unsigned baud = 9600;
    bool json = false;
    bool help = false;
    std::vector<std::string> words; // command and its arguments
};

constexpr const char* global_usage =
    "usage: kestrelctl [--port N] [--device PATH] [--baud RATE] [--json] COMMAND [ARG...]\n";

constexpr const char* global_options =
    "Options (anywhere on the line):\n"
    "  --port N       COM port 1..8 (default 1); COMN is the device in $KESTREL_COMN,\n"
    "                 else /dev/ttyS(N-1)\n"
    "  --device PATH  use PATH for the chosen port (sets KESTREL_COMN=PATH)\n"
    "  --baud RATE    line rate (default 9600), 8N1\n"
    "  --json         print one JSON object on stdout, also on failure\n"
    "  --help         help for kestrelctl, a family, or a command\n"
    "  --version      print the version\n";

constexpr const char* exit_status =
    "Exit status: 0 on success; the library's result code (1..125, larger codes give 125)\n"
    "on failure, with a message on stderr; 2 for bad input, refused before the port opens.\n";

std::string line(const Command& c) {
    std::string head = "  " + c.name() + (c.synopsis.empty() ? "" : " " + std::string(c.synopsis));
    if (head.size() < 36) head.resize(36, ' ');
    else head += "  ";
    return head + std::string(c.summary) + "\n";
}

std::vector<const Command*> family_of(std::string_view family) {
    std::vector<const Command*> found;
    for (const Command& c : commands())
        if (c.family == family) found.push_back(&c);
    return found;
}

// The command the words name, with the number of words its name takes.
const Command* lookup(const std::vector<std::string>& words, size_t& taken) {
    const auto family = family_of(words.at(0));
    if (family.empty()) throw UsageError("unknown command \"" + words[0] + "\"; see kestrelctl --help");
    if (family.size() == 1 && family[0]->action.empty()) {
        taken = 1;
        return family[0];
    }
    if (words.size() < 2) return nullptr;
    for (const Command* c : family)
        if (c->action == words[1]) {
            taken = 2;
            return c;
        }
    throw UsageError(words[0] + ": unknown command \"" + words[1] + "\"; see kestrelctl " + words[0] +
                     " --help");
}

void print_help(const std::vector<std::string>& words) {
    if (words.empty()) {
        std::printf("%s\nDrives the RFID reader through libkestrel.\n\nCommands:\n", global_usage);
        for (const Command& c : commands()) std::fputs(line(c).c_str(), stdout);
        std::printf("\nHEX8 is four bytes as eight hex digits (byte 0 first), BYTE one or two hex\n"
                    "digits; numbers are decimal or 0x-prefixed hex. Data is printed as upper-case\n"
                    "hex. \"kestrelctl COMMAND --help\" tells more.\n\n%s\n%s",
                    global_options, exit_status);
        return;
    }
    size_t taken = 0;
    const Command* c = lookup(words, taken);
    if (c == nullptr) { // a family without its action
        std::printf("usage: kestrelctl [OPTIONS] %s ACTION [ARG...]\n\nActions:\n", words[0].c_str());
        for (const Command* f : family_of(words[0])) std::fputs(line(*f).c_str(), stdout);
        return;
    }
    std::string summary(c->summary);
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::printf("usage: kestrelctl [OPTIONS] %s%s%s\n\n%s.\n%s\n"
                "Options: --port N, --device PATH, --baud RATE, --json (see kestrelctl --help).\n%s",
                c->name().c_str(), c->synopsis.empty() ? "" : " ", std::string(c->synopsis).c_str(),
                summary.c_str(), std::string(c->details).c_str(), exit_status);
}

Options parse(int argc, char** argv) {
    Options o;
    bool positional_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (positional_only || arg.empty() || arg[0] != '-' || arg == "-") {
            o.words.push_back(arg);
            continue;
        }
        std::string value;
        bool has_value = false;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        const auto take = [&]() {
            if (has_value) return value;
            if (i + 1 >= argc) throw UsageError(arg + " needs a value");
            return std::string(argv[++i]);
        };
        if (arg == "--") positional_only = true;
        else if (arg == "--help" || arg == "-h") o.help = true;
        else if (arg == "--json") o.json = true;
        else if (arg == "--version") {
            std::printf("kestrelctl %s\n", KESTREL_VERSION);
            std::exit(0);
        } else if (arg == "--port") o.port = number(take(), "--port", 1, 8);
        else if (arg == "--baud") o.baud = number(take(), "--baud", 1, UINT32_MAX);
        else if (arg == "--device") {
            o.device = take();
            if (o.device.empty()) throw UsageError("--device needs a path");
        } else throw UsageError("unknown option " + arg + "; see kestrelctl --help");
    }
    return o;
}

// The device COMn stands for, named the way the library picks it.
std::string device_of(unsigned com) {
    const std::string var = "KESTREL_COM" + std::to_string(com);
    const char* env = std::getenv(var.c_str());
    if (env != nullptr && *env != '\0') return env;
#ifdef _WIN32
    return "\\\\.\\COM" + std::to_string(com);
#else
    return "/dev/ttyS" + std::to_string(com - 1);
#endif
}

int exit_code(int code) { return code == 0 ? 0 : std::clamp(code, 1, 125); }

int finish(const Options& o, const std::string& name, Report& r) {
    if (o.json) {
        Json j;
        j.put("command", name);
        j.put("port", o.port);
        j.put("operation", r.operation);
        j.put("result", r.code);
        j.append(r.json);
        if (r.code != 0) j.put("message", describe(r.operation, r.code));
        std::printf("%s\n", j.str().c_str());
    } else if (r.code == 0) {
        std::fputs(r.text.c_str(), stdout);
    }
    if (r.code != 0) {
        const std::string where = r.where.empty() ? "" : " (" + r.where + ")";
        std::fprintf(stderr, "kestrelctl: %s%s: %s\n", name.c_str(), where.c_str(),
                     describe(r.operation, r.code).c_str());
    }
    return exit_code(r.code);
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string name;
    Job job;
    try {
        o = parse(argc, argv);
        if (o.help) {
            print_help(o.words);
            return 0;
        }
        if (o.words.empty()) {
            std::fprintf(stderr, "%sSee kestrelctl --help.\n", global_usage);
            return 2;
        }
        size_t taken = 0;
        const Command* c = lookup(o.words, taken);
        if (c == nullptr)
            throw UsageError(o.words[0] + " needs an action; see kestrelctl " + o.words[0] + " --help");
        name = c->name();
        try {
            job = c->prepare(std::span(o.words).subspan(taken));
        } catch (const UsageError& e) {
            throw UsageError(name + ": " + e.what());
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "kestrelctl: %s\n", e.what());
        return 2;
    }

    if (!o.device.empty()) {
        const std::string variable = "KESTREL_COM" + std::to_string(o.port);
#ifdef _WIN32
        _putenv_s(variable.c_str(), o.device.c_str());
#else
        setenv(variable.c_str(), o.device.c_str(), 1);
#endif
    }
    Report r;
    const int32_t port = PortOpen(o.port - 1, o.baud);
    if (port < 0) {
        r.call("PortOpen", port);
        r.where = "COM" + std::to_string(o.port) + ", " + device_of(o.port) + ", " +
                  std::to_string(o.baud) + " baud";
        return finish(o, name, r);
    }
    job(port, r);
    const int32_t closed = PortClose(port);
    if (r.code == 0 && closed != 0) r.call("PortClose", closed);
    return finish(o, name, r);
}
