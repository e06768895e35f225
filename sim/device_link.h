// kestrel-sim --link PATH: a stable name for the reader's pty.
#pragma once

#include <string>

namespace sim {

// Makes `link` a symbolic link to `target`. Only a symbolic link is replaced
// (or a missing path created); anything else at `link` is refused. Returns ""
// or a message saying why not.
std::string claim_link(const std::string& link, const std::string& target);

// Removes `link` only while it still points at `target` (another reader may
// have taken the name over since).
void release_link(const std::string& link, const std::string& target);

} // namespace sim
