// kestrelctl's command line on any words: parsing, planning and preparing a
// command either succeed or throw the one usage error, never anything else,
// and never touch a port or a file. A usage message is one printable line,
// whatever bytes the words hold. Input: the words, separated by NUL bytes.
#include "fuzz_support.h"
#include "parse.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size && args.size() <= 64; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    // The last word doubles as the bytes of --input, so that lengths vary too.
    const std::vector<uint8_t> input(args.back().begin(), args.back().end());
    try {
        const kestrelctl::Options o = kestrelctl::parse_options(args);
        const kestrelctl::Plan p = kestrelctl::plan(o);
        if (p.version || !p.help.empty()) return 0;
        fuzz::check(p.command != nullptr, "kestrelctl_args", "a plan without a command");
        const kestrelctl::Job job = kestrelctl::prepare(p, o, o.input ? &input : nullptr);
        fuzz::check(kestrelctl::has_work(job), "kestrelctl_args",
                    "a prepared command without work");
    } catch (const kestrelctl::UsageError& e) {
        const std::string message = e.what();
        fuzz::check(!message.empty(), "kestrelctl_args", "an empty usage message");
        for (const char c : message)
            fuzz::check(c >= 0x20 && c < 0x7F, "kestrelctl_args",
                        "a usage message that is not one printable line");
    }
    return 0;
}
