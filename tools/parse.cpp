/*
 * Takes the command line from raw words to a Job in three steps that must run in order.
 * parse_options separates options from words and checks each value by itself. plan finds the
 * command in the commands() table and refuses options that its accepts bits do not cover, or
 * produces the help text instead. prepare fills a Context from the options and hands it, with the
 * remaining words, to the command's own prepare. Mistakes by the user leave each step as a
 * UsageError.
 */
#include "parse.h"

#include "escape.h"
#include "kestrel.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace kestrelctl {

// A const at namespace scope is local to its file by default; the extern declaration in parse.h is
// what lets other files link to this one.
const char* const usage_line =
    "usage: kestrelctl [--port N] [--device PATH] [--baud RATE] [--json] COMMAND [ARG...]\n";

namespace {

// The limits and defaults in this text are typed by hand, so they have to follow parse_options,
// min_interval_ms and the 200 in prepare when those change.
constexpr const char* global_options =
    "Options (anywhere on the line; -- ends them):\n"
    "  --port N           COM port 1..8 (default 1); COMN is the device in $KESTREL_COMN,\n"
    "                     else /dev/ttyS(N-1)\n"
    "  --device PATH      use PATH for the chosen port (sets KESTREL_COMN=PATH); also\n"
    "                     tcp://HOST:PORT (or socket://HOST:PORT) or rfc2217://HOST:PORT\n"
    "                     for a network port\n"
    "  --baud RATE        line rate (default 9600), 8N1; over tcp:// the server's own\n"
    "                     rate stands (raw mode cannot set it), rfc2217:// sets it\n"
    "  --json             print one JSON object on stdout, also on failure\n"
    "  --trace FILE       append each frame sent and each reply read to FILE (- for\n"
    "                     stderr), as KESTREL_TRACE=FILE does for any program\n"
    "  --verify           writes: read back what was written; a difference exits 4\n"
    "  -i, --input FILE   writes and load: the data bytes, raw, from FILE (- for stdin)\n"
    "  -o, --output FILE  dumps: the raw bytes read, to FILE (- for stdout)\n"
    "  --interval MS      watch: poll every MS milliseconds (default 200, at least 10)\n"
    "  --reconnect        watch: when the reader is lost, wait for it to come back\n"
    "  --probe            ports: ask each device whether a reader answers on it\n"
    "  -h, --help         help for kestrelctl, a family, or a command\n"
    "  -V, --version      print the version\n";

constexpr const char* exit_table =
    "Exit status:\n"
    "  0  success\n"
    "  1  a reader operation failed (its result code is in the message and in --json)\n"
    "  2  usage error: a bad option or argument (nothing was opened)\n"
    "  3  the port could not be opened (the system's reason is in the message)\n"
    "  4  --verify read back something other than what was written\n"
    "  5  a local file could not be read or written (--input, --output, stdout)\n"
    "  watch runs until SIGINT, SIGTERM or SIGHUP, or until its stdout is closed, and\n"
    "  then exits 0; a lost reader ends it with 3 (not with --reconnect).\n";

std::string line(const Command& c) {
    std::string head = "  ";
    head.append(c.name()).append(c.synopsis.empty() ? "" : " ").append(c.synopsis);
    // Summaries start in column 36. "h4150 read" without a synopsis is 12 characters with its
    // indent and gets 24 spaces; a head of 36 or more gets two spaces, so its summary starts
    // further right.
    if (head.size() < 36)
        head.resize(36, ' ');
    else
        head += "  ";
    return head + std::string(c.summary) + "\n";
}

std::vector<const Command*> family_of(std::string_view family) {
    // The pointers lead into the commands() table and one of them ends up in Plan, so the table
    // has to outlive both.
    std::vector<const Command*> found;
    for (const Command& c : commands())
        if (c.family == family) found.push_back(&c);
    return found;
}

// The command the words name, with the number of words its name takes;
// nullptr for a family named without its action.
const Command* lookup(const std::vector<std::string>& words, size_t& taken) {
    // Needs at least one word, which both callers check first; at() would otherwise throw
    // something that is not a UsageError.
    const auto family = family_of(words.at(0));
    if (family.empty())
        throw UsageError("unknown command \"" + text::escaped(words[0]) +
                         "\"; see kestrelctl --help");
    // A command without an action is the sole member of its family and takes one word; any further
    // words are its arguments.
    if (family.size() == 1 && family[0]->action.empty()) {
        taken = 1;
        return family[0];
    }
    // Not an error yet: help_text answers nullptr with the list of actions, plan with a
    // UsageError.
    if (words.size() < 2) return nullptr;
    for (const Command* c : family)
        if (c->action == words[1]) {
            taken = 2;
            return c;
        }
    // words[0] needs no escaping here, since it has matched a family name in the table.
    throw UsageError(words[0] + ": unknown command \"" + text::escaped(words[1]) +
                     "\"; see kestrelctl " + words[0] + " --help");
}

std::string help_text(const std::vector<std::string>& words) {
    if (words.empty()) {
        std::string out =
            std::string(usage_line) + "\nDrives the RFID reader through libkestrel.\n\nCommands:\n";
        for (const Command& c : commands())
            out += line(c);
        // plan handles the word help itself, so its line is written out here, padded by hand to
        // match line().
        out += "  help [COMMAND]                    this text, or a command's\n"
               "\nHEX8 is four bytes as eight hex digits (byte 0 first), BYTE one or two hex\n"
               "digits; numbers are decimal or 0x-prefixed hex. Data is printed as upper-case\n"
               "hex. \"kestrelctl help COMMAND\" tells more.\n\n";
        return out + global_options + "\n" + exit_table;
    }
    size_t taken = 0;
    const Command* c = lookup(words, taken);
    if (c == nullptr) { // a family without its action
        std::string out =
            "usage: kestrelctl [OPTIONS] " + words[0] + " ACTION [ARG...]\n\nActions:\n";
        for (const Command* f : family_of(words[0]))
            out += line(*f);
        return out;
    }
    // Only the command's name may be given: "help h4150 read x" has three words where the name
    // takes two. The same holds for words given along with --help.
    if (words.size() > taken) throw UsageError("help: too many arguments (expects COMMAND)");
    std::string summary(c->summary);
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char first.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    // Collects the options this command accepts; if it stays empty, the heading "Its options:" is
    // left out too.
    std::string own;
    if ((c->accepts & takes_verify) != 0)
        own += "  --verify           read back what was written\n";
    if ((c->accepts & takes_input) != 0)
        own += "  -i, --input FILE   the data bytes, raw, from FILE (- for stdin)\n";
    if ((c->accepts & takes_output) != 0)
        own += "  -o, --output FILE  the raw bytes read, to FILE (- for stdout)\n";
    if ((c->accepts & takes_interval) != 0)
        own += "  --interval MS      poll every MS milliseconds (default 200, at least 10)\n";
    if ((c->accepts & takes_reconnect) != 0)
        own += "  --reconnect        when the reader is lost, wait for it to come back\n";
    if ((c->accepts & takes_probe) != 0)
        own += "  --probe            ask each device whether a reader answers on it\n";
    return "usage: kestrelctl [OPTIONS] " + c->name() + (c->synopsis.empty() ? "" : " ") +
           std::string(c->synopsis) + "\n\n" + summary + ".\n" + std::string(c->details) +
           (own.empty() ? "" : "\nIts options:\n" + own) +
           "\nOptions: --port N, --device PATH, --baud RATE, --json, --trace FILE (see\n"
           "kestrelctl --help).\n\n" +
           exit_table;
}

} // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    bool positional_only = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // An empty word and a lone "-" are words, not options. A word such as "-5" has to come
        // after "--", or it is refused as an unknown option.
        if (positional_only || arg.empty() || arg[0] != '-' || arg == "-") {
            o.words.push_back(arg);
            continue;
        }
        std::string value;
        bool has_value = false;
        // Only long options are split, at the first "=": --device=a=b gives the value "a=b", while
        // -i=x stays whole and is unknown.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        // A value after "=" wins, even an empty one. Otherwise the next argument is consumed by
        // moving i, so the loop does not see it again; it may begin with a dash, as in "--output
        // -".
        const auto take = [&]() {
            if (has_value) return value;
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            return args[++i];
        };
        const auto flag = [&](bool& to) {
            if (has_value) throw UsageError(arg + " takes no value");
            to = true;
        };
        const auto path = [&]() {
            std::string p = take();
            if (p.empty()) throw UsageError(arg + " needs a path");
            return p;
        };
        if (arg == "--") {
            // "--=x" was cut down to "--" above; args[i] still has the full spelling for the
            // message.
            if (has_value) throw UsageError("unknown option " + text::escaped(args[i]));
            positional_only = true;
        } else if (arg == "--help" || arg == "-h")
            flag(o.help);
        else if (arg == "--json")
            flag(o.json);
        else if (arg == "--version" || arg == "-V")
            flag(o.version);
        else if (arg == "--verify")
            flag(o.verify);
        else if (arg == "--reconnect")
            flag(o.reconnect);
        else if (arg == "--probe")
            flag(o.probe);
        else if (arg == "--port")
            o.port = number(take(), "--port", 1, KESTREL_PORT_COUNT);
        else if (arg == "--baud")
            o.baud = number(take(), "--baud", 1, UINT32_MAX);
        else if (arg == "--interval")
            o.interval = number(take(), "--interval", min_interval_ms, 86400000);
        else if (arg == "--device")
            o.device = path();
        else if (arg == "--trace")
            o.trace = path();
        else if (arg == "--input" || arg == "-i")
            o.input = path();
        else if (arg == "--output" || arg == "-o")
            o.output = path();
        else
            throw UsageError("unknown option " + text::escaped(arg) + "; see kestrelctl --help");
    }
    return o;
}

Plan plan(const Options& o) {
    Plan p;
    // The version goes before help, and both before any check of the command, so they work with no
    // command at all.
    if (o.version) {
        p.version = true;
        return p;
    }
    const bool help_word = !o.words.empty() && o.words[0] == "help";
    if (o.help || help_word) {
        // Dropping a leading help makes "help h4150 read" and "h4150 read --help" ask for the same
        // text.
        std::vector<std::string> words(o.words.begin() + (help_word ? 1 : 0), o.words.end());
        p.help = help_text(words);
        return p;
    }
    if (o.words.empty()) throw UsageError("no command given; see kestrelctl --help");
    size_t taken = 0;
    p.command = lookup(o.words, taken);
    if (p.command == nullptr)
        throw UsageError(o.words[0] + " needs an action; see kestrelctl " + o.words[0] + " --help");
    p.name = p.command->name();
    p.args.assign(o.words.begin() + static_cast<std::ptrdiff_t>(taken), o.words.end());
    // given tells whether the option was written, not whether it changes anything: "--interval
    // 200" equals the default and is still refused where it does not apply. A new option limited
    // to some commands needs a row here.
    const struct {
        bool given;
        unsigned bit;
        const char* option;
    } extras[] = {
        {o.input.has_value(), takes_input, "--input"},
        {o.output.has_value(), takes_output, "--output"},
        {o.verify, takes_verify, "--verify"},
        {o.interval.has_value(), takes_interval, "--interval"},
        {o.reconnect, takes_reconnect, "--reconnect"},
        {o.probe, takes_probe, "--probe"},
    };
    for (const auto& e : extras)
        if (e.given && (p.command->accepts & e.bit) == 0)
            throw UsageError(p.name + ": " + e.option + " does not apply to this command");
    // An output that was not given compares unequal to "-", so no separate test is needed.
    if (o.json && o.output == "-")
        throw UsageError(p.name + ": --json and --output - would both write to stdout");
    return p;
}

// p has to come from a plan that chose a command: for help and version p.command is null, and the
// caller must deal with those first.
Job prepare(const Plan& p, const Options& o, const std::vector<uint8_t>* input) {
    Context ctx;
    // Only the pointer is stored, so the caller keeps the bytes alive while a job may use them.
    ctx.input = input;
    ctx.verify = o.verify;
    ctx.json = o.json;
    ctx.interval_ms = o.interval.value_or(200);
    ctx.reconnect = o.reconnect;
    ctx.probe = o.probe;
    ctx.com = o.port;
    ctx.baud = o.baud;
    ctx.command = p.name;
    // --device wins over the environment. With --port 2 the variable is KESTREL_COM2; if neither
    // is given, ctx.device keeps its initial value.
    if (!o.device.empty()) {
        ctx.device = o.device;
    } else if (const char* given = std::getenv(("KESTREL_COM" + std::to_string(o.port)).c_str())) {
        ctx.device = given;
    }
    try {
        return p.command->prepare(p.args, ctx);
    } catch (const UsageError& e) {
        // The command's own errors do not carry its name, so it is put in front here, as in "h4150
        // read: ...".
        throw UsageError(p.name + ": " + e.what());
    }
}

} // namespace kestrelctl
