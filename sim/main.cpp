// kestrel-sim: a virtual reader on a pseudo-terminal, for trying the library,
// the tools and the demo without hardware.
#include "device_link.h"
#include "field_commands.h"
#include "net_listener.h"
#include "virtual_reader.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef KESTREL_VERSION
// Stands in when the build defines no version, so that --version still has something to print.
#define KESTREL_VERSION "unknown"
#endif

namespace {

// Written by the signal handler and read by the loop in serve(); this type can be stored to from a
// handler without being torn.
volatile std::sig_atomic_t stop = 0;

void on_signal(int) {
    stop = 1;
}

void usage(FILE* out) {
    std::fputs(
        "usage: kestrel-sim [--binary] [--link PATH [--force-link]] [--log FILE] [--pace BAUD]\n"
        "                   [--turnaround MS] [--latency MS]\n"
        "                   [--fault SCRIPT]... [--replay TRACE [--com N]]\n"
        "                   [--listen tcp:PORT|rfc2217:PORT]\n"
        "       kestrel-sim --version | --help\n"
        "\n"
        "Opens a pseudo-terminal, prints the path of its serial side on the first line,\n"
        "and answers as a reader until interrupted.\n"
        "\n"
        "  --binary       speak the demo's binary frames instead of the ASCII protocol\n"
        "  --link PATH    also make PATH a symbolic link to the serial side (only a\n"
        "                 symbolic link or a missing path is replaced; not one that\n"
        "                 another running kestrel-sim holds)\n"
        "  --force-link   with --link: take the name over even from a running kestrel-sim\n"
        "  --log FILE     write each frame as it passes: >> received, << sent, -- a note\n"
        "  --pace BAUD    send and take frames at the pace of a real line (10 bits a character)\n"
        "  --turnaround MS  start every reply MS after its frame, as a slow reader does\n"
        "  --latency MS   hold reply bytes as a USB adapter's latency timer does (1-255 ms,\n"
        "                 or until 62 bytes are held)\n"
        "  --fault SCRIPT scripted faults, e.g. \"on=2 status=01; on=3 silent\"\n"
        "                 fields: on=K silent cut=N trailing=TEXT delay=MS gap=MS gaps=MS,MS,...\n"
        "                         first=C status=XX data=TEXT lower raw=TEXT corrupt=N[/HH]\n"
        "                         stall=MS hangup again=MS drop-busy cmd=CC\n"
        "  --replay TRACE answer each frame as the frame trace TRACE recorded\n"
        "  --com N        replay the exchanges of COM N (com=N), when TRACE holds several\n"
        "  --listen tcp:PORT | rfc2217:PORT\n"
        "                 also serve the line on a TCP port of 127.0.0.1 and ::1, raw or\n"
        "                 with the telnet com port option, one client at a time (PORT 0:\n"
        "                 any free one); the URL to give the library is printed second\n"
        "  --version      print the version and exit\n"
        "\n"
        "Standard input, one command a line: tag none | tag h4100 HEX8 |\n"
        "tag em4469 [HEX8] [N=HEX8]... | tag h4150 [HEX8] | tag sample\n",
        out);
}

// Returns a decimal number within the given limits, or ends the program with status 2.
unsigned long number_option(const std::string& option, const std::string& text, unsigned long low,
                            unsigned long high) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long n = std::strtoul(text.c_str(), &end, 10);
    // The sign is checked by hand because strtoul accepts "-1" and wraps it to a huge value.
    if (text.empty() || *end != '\0' || text[0] == '-' || text[0] == '+' || errno != 0 || n < low ||
        n > high) {
        std::fprintf(stderr, "kestrel-sim: %s takes a number from %lu to %lu, not %s\n",
                     option.c_str(), low, high, text.c_str());
        std::exit(2);
    }
    return n;
}

// Field commands from standard input, as they come; a closed or empty input,
// or a terminal that belongs to the foreground, changes nothing.
struct FieldInput {
    // Once false, serve() stops polling standard input; at end of file it would otherwise be ready
    // all the time and the loop would spin.
    bool open = true;
    // Text after the last newline, kept until the rest of its line arrives.
    std::string partial;
    // Counts blank and comment lines too, so the number in a message matches the user's input.
    unsigned line = 0;

    void take(sim::VirtualReader& reader) {
        char buf[1024];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        // Said once: typed field commands would otherwise vanish without a word
        // (EIO: a terminal that belongs to the foreground job).
        if (n < 0)
            std::fprintf(stderr, "kestrel-sim: standard input: %s; field commands are off\n",
                         std::strerror(errno));
        if (n <= 0) {
            open = false;
            if (!partial.empty()) apply(reader, std::exchange(partial, {}));
            return;
        }
        partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
            const std::string one = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            apply(reader, one);
        }
        if (partial.size() > 4096) partial.clear(); // no command is that long
    }

    // The command runs inside with_model() because the reader works in a thread of its own. A
    // refused line is reported and the reader carries on.
    void apply(sim::VirtualReader& reader, const std::string& text) {
        ++line;
        const std::string why =
            reader.with_model([&](sim::ReaderModel& m) { return sim::field_command(m, text); });
        if (!why.empty())
            std::fprintf(stderr, "kestrel-sim: input line %u: %s\n", line, why.c_str());
    }
};

// What the command line asks for.
struct Settings {
    sim::Options options;
    std::string link;
    bool force_link = false;
    std::vector<sim::Fault> faults;
    std::optional<std::string> replay;
    // 0 means that --com was not given; the option itself accepts 1 to 8.
    unsigned replay_com = 0;
    std::optional<sim::ListenAt> listen;
};

// Status 2 marks a mistake on the command line, while failures once serving has begun give 1.
[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "kestrel-sim: %s\n", why.c_str());
    std::exit(2);
}

// One option (and its value) at argv[i]; exits for --help, --version and
// anything it refuses.
void take_option(int argc, char** argv, int& i, Settings& s) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
        if (i + 1 >= argc) refuse(arg + " needs a value");
        return argv[++i];
    };
    if (arg == "--binary") {
        s.options.protocol = sim::Protocol::binary;
    } else if (arg == "--link") {
        s.link = value();
    } else if (arg == "--force-link") {
        s.force_link = true;
    } else if (arg == "--log") {
        s.options.log_path = value();
    } else if (arg == "--turnaround") {
        s.options.turnaround_ms = static_cast<unsigned>(number_option(arg, value(), 0, 60000));
    } else if (arg == "--pace") {
        s.options.pace_baud = static_cast<unsigned>(number_option(arg, value(), 1, 4000000));
    } else if (arg == "--latency") {
        s.options.latency_ms = static_cast<unsigned>(number_option(arg, value(), 1, 255));
    } else if (arg == "--replay") {
        s.replay = value();
    } else if (arg == "--com") {
        s.replay_com = static_cast<unsigned>(number_option(arg, value(), 1, 8));
    } else if (arg == "--fault") {
        try {
            auto more = sim::parse_faults(value());
            s.faults.insert(s.faults.end(), more.begin(), more.end());
        } catch (const std::exception& e) {
            refuse(e.what());
        }
    } else if (arg == "--listen") {
        try {
            s.listen = sim::parse_listen(value());
        } catch (const std::exception& e) {
            refuse(e.what());
        }
    } else if (arg == "--help" || arg == "-h") {
        usage(stdout);
        std::exit(0);
    } else if (arg == "--version") {
        std::printf("kestrel-sim %s\n", KESTREL_VERSION);
        std::exit(0);
    } else {
        std::fprintf(stderr, "kestrel-sim: unknown option %s\n", arg.c_str());
        usage(stderr);
        std::exit(2);
    }
}

Settings read_command_line(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i)
        take_option(argc, argv, i, s);
    if (s.force_link && s.link.empty()) refuse("--force-link goes with --link PATH");
    if (s.replay_com != 0 && !s.replay) refuse("--com picks a reader of the --replay trace");
    if (s.replay) {
        try {
            s.options.replay = sim::read_trace(*s.replay, s.replay_com);
        } catch (const std::exception& e) {
            refuse(e.what());
        }
        s.options.notes_to_stderr = true;
    }
    if (s.options.replay && !s.faults.empty())
        refuse("--replay answers from the trace; --fault does not apply");
    return s;
}

// Blocked until ppoll, so that a signal cannot slip in before the wait; the
// reader's thread inherits the mask and never takes them. Gives the old mask.
sigset_t block_stop_signals() {
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, s);
        std::signal(s, on_signal);
    }
    // With SIGPIPE ignored, writing to a pipe or socket whose other end has closed returns an
    // error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Started in the background of an interactive shell, a read of the terminal
    // would stop the whole reader; ignored, it fails instead and input ends.
    std::signal(SIGTTIN, SIG_IGN);
    sigprocmask(SIG_BLOCK, &stops, &old);
    return old;
}

// Answers as a reader until a stop signal; the exit status.
int serve(const Settings& s, const sigset_t& old) {
    sim::VirtualReader reader(s.options);
    reader.set_faults(s.faults);
    sim::DeviceLink link;
    if (!s.link.empty()) {
        const std::string why = link.claim(s.link, reader.path(), s.force_link);
        if (!why.empty()) {
            std::fprintf(stderr, "kestrel-sim: %s\n", why.c_str());
            return 1;
        }
    }
    std::optional<sim::NetListener> listener;
    if (s.listen) listener.emplace(reader, *s.listen);
    std::printf("%s\n", reader.path().c_str());
    if (listener) std::printf("%s\n", listener->url().c_str());
    std::fflush(stdout);
    FieldInput input;
    while (!stop) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int n = ppoll(&p, input.open ? 1 : 0, nullptr, &old);
        if (n <= 0 || stop) continue;
        if (p.revents & POLLNVAL)
            input.open = false;
        else if (p.revents & (POLLIN | POLLHUP | POLLERR))
            input.take(reader);
    }
    link.release();
    return 0;
}

} // namespace

// The descriptors are checked from 0 upwards because open() returns the lowest free number, so
// /dev/null lands on the one that was missing.
int main(int argc, char** argv) {
    // A closed standard descriptor would be handed to the pty or the log by the
    // next open, and then read as field commands or written as our output.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    const Settings settings = read_command_line(argc, argv);
    // Must come before serve(), since a thread takes its signal mask from the thread that creates
    // it.
    const sigset_t old = block_stop_signals();
    try {
        return serve(settings, old);
    } catch (const std::exception& e) {
        // Exceptions that leave serve() end up here and become a message and status 1.
        std::fprintf(stderr, "kestrel-sim: %s\n", e.what());
        return 1;
    }
}
