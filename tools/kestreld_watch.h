// A watch on a kestreld: port: the daemon's events instead of polls of our own.
// Only where kestreld runs (not on Windows, where the job says so).
#pragma once

#include "commands.h"

namespace kestrelctl {

// `watch` names the daemon's watch the command needs ("h4100", "em4469 5"),
// op the call a polling watch makes (for the reasons of a lost reader);
// key/at name the block in --json, when there is one.
LocalJob kestreld_watch_job(const char* op, std::string watch, const Context& ctx,
                            const char* key = nullptr, int at = -1);

} // namespace kestrelctl
