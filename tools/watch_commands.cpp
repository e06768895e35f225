// The watches: a line each time a tag comes or goes.
#include "families.h"
#include "jobs.h"
#include "kestreld_watch.h"
#include "open_error.h"
#include "watch.h"

namespace kestrelctl {
namespace {

// The help of both watches, after the sentence that says what they read.
constexpr std::string_view watch_rule =
    " every --interval MS\n"
    "(default 200, at least 10) until SIGINT, SIGTERM or SIGHUP, or until its stdout\n"
    "is closed, and exits 0. A tag that answers is an arrival (its data and a UTC\n"
    "timestamp); one missing from two reads in a row has left; different data is a\n"
    "departure and an arrival. --json prints one object per event. A lost reader\n"
    "(the line hung up, the device went away) ends the watch with exit status 3;\n"
    "with --reconnect it prints a lost event, closes the port, tries to open it\n"
    "again every second and prints a back event when it is there again.\n";

// Built when the program starts, so watch_commands() must not be called from another file's static
// initialiser.
const std::string em4469_details =
    "Switches the RF field on, then reads BLOCK (0, 1 or 4..15)" + std::string(watch_rule);
const std::string h4100_details =
    "Switches the RF field on, then reads the tag (read_h4100)" + std::string(watch_rule);

constexpr unsigned watch_options = takes_interval | takes_reconnect;

} // namespace

// Each entry's function checks its arguments and picks the job: one that hands the watch to
// kestreld when the device is a kestreld port, else one that polls through the library.
std::vector<Command> watch_commands() {
    return {
        {"em4469", "watch", "BLOCK", "print a line when a tag comes or goes", em4469_details,
         watch_options,
         [](Args a, const Context& ctx) -> Job {
             // Comes first, because a[0] is there only once the count has been checked.
             arity(a, 1, 1, "BLOCK");
             const unsigned block =
                 number(a[0], "BLOCK", kestrel_em4469_readable, "0, 1 or " + em4469_blocks());
             // The block has been checked by now, so both kinds of port accept the same values.
             // kestreld gets the read as words, "em4469 5" for block 5, while the library job gets
             // a function that holds its own copy of the number.
             if (is_kestreld_port(ctx.device))
                 return kestreld_watch_job("Em4469_ReadBlock", "em4469 " + std::to_string(block),
                                           ctx, "block", static_cast<int>(block));
             return watch_job(
                 "Em4469_ReadBlock",
                 [block](int32_t port, uint8_t* d) { return Em4469_ReadBlock(port, block, d); },
                 ctx, "block", static_cast<int>(block));
         }},
        {"h4100", "watch", "", "print a line when a tag comes or goes", h4100_details,
         watch_options,
         [](Args a, const Context& ctx) -> Job {
             arity(a, 0, 0, "");
             // No key or block number is passed, so --json events carry no block field.
             if (is_kestreld_port(ctx.device))
                 return kestreld_watch_job("read_h4100", "h4100", ctx);
             return watch_job("read_h4100", read_h4100, ctx);
         }},
    };
}

} // namespace kestrelctl
