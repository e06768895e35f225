// kestreld's messages on standard error (the journal under systemd). Debug
// lines say who did what; they never carry a frame's data, so no password
// reaches them.
#pragma once

namespace kestreld {

void set_debug(bool on);
bool debugging();

// One line, "kestreld: " before it, when debugging.
[[gnu::format(printf, 1, 2)]] void debug(const char* format, ...);

} // namespace kestreld
