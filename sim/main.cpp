// kestrel-sim: a virtual reader on a pseudo-terminal, for trying the library,
// the tools and the demo without hardware.
#include "virtual_reader.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop = 0;

void on_signal(int) { stop = 1; }

void usage(FILE* out) {
    std::fputs(
        "usage: kestrel-sim [--binary] [--link PATH] [--log FILE] [--pace BAUD] [--fault SCRIPT]...\n"
        "\n"
        "Opens a pseudo-terminal, prints the path of its serial side on the first line,\n"
        "and answers as a reader until interrupted.\n"
        "\n"
        "  --binary      speak the demo's binary frames instead of the ASCII protocol\n"
        "  --link PATH   also make PATH a symbolic link to the serial side\n"
        "  --log FILE    write each frame as it passes: >> received, << sent\n"
        "  --pace BAUD   send and take frames at the pace of a real line (10 bits a character)\n"
        "  --fault SCRIPT scripted faults, e.g. \"on=2 status=01; on=3 silent\"\n"
        "                fields: on=K silent cut=N trailing=TEXT delay=MS gap=MS first=C\n"
        "                        status=XX data=TEXT lower raw=TEXT hangup\n",
        out);
}

} // namespace

int main(int argc, char** argv) {
    sim::Options options;
    std::string link;
    std::vector<sim::Fault> faults;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kestrel-sim: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--binary") options.protocol = sim::Protocol::binary;
        else if (arg == "--link") link = value();
        else if (arg == "--log") options.log_path = value();
        else if (arg == "--pace") {
            const std::string rate = value();
            char* end = nullptr;
            const unsigned long baud = std::strtoul(rate.c_str(), &end, 10);
            if (rate.empty() || *end != '\0' || rate[0] == '-' || baud == 0 || baud > 4000000) {
                std::fprintf(stderr, "kestrel-sim: --pace takes a rate from 1 to 4000000, not %s\n",
                             rate.c_str());
                return 2;
            }
            options.pace_baud = static_cast<unsigned>(baud);
        }
        else if (arg == "--fault") {
            try {
                auto more = sim::parse_faults(value());
                faults.insert(faults.end(), more.begin(), more.end());
            } catch (const std::exception& e) {
                std::fprintf(stderr, "kestrel-sim: %s\n", e.what());
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kestrel-sim: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    // Blocked until sigsuspend, so that a signal cannot slip in before the wait;
    // the reader's thread inherits the mask and never takes them.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stops, s);
        std::signal(s, on_signal);
    }
    std::signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_BLOCK, &stops, &old);

    try {
        sim::VirtualReader reader(options);
        reader.set_faults(faults);
        if (!link.empty()) {
            unlink(link.c_str());
            if (symlink(reader.path().c_str(), link.c_str()) != 0) {
                std::fprintf(stderr, "kestrel-sim: cannot link %s: %s\n", link.c_str(),
                             std::strerror(errno));
                return 1;
            }
        }
        std::printf("%s\n", reader.path().c_str());
        std::fflush(stdout);
        while (!stop) sigsuspend(&old);
        if (!link.empty()) unlink(link.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-sim: %s\n", e.what());
        return 1;
    }
    return 0;
}
