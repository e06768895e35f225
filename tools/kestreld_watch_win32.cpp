/*
 * Gives Windows a job that only complains, marks the report as streamed and exits with no_port.
 */
#include "finish.h"
#include "kestreld_watch.h"

namespace kestrelctl {

LocalJob kestreld_watch_job(const char*, std::string, const Context& ctx, const char*, int) {
    return [ctx](Report& r) {
        complain(ctx.command, "kestreld: ports need kestreld, which runs on Linux only");
        r.streamed = true;
        r.exit_status = no_port;
    };
}

} // namespace kestrelctl
