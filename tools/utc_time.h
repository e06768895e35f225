// Time stamps of watch events.
#pragma once

#include <string>

namespace kestrelctl {

// UTC wall clock with microseconds: 2026-12-22T08:54:29.123456Z.
std::string utc_timestamp();

} // namespace kestrelctl
