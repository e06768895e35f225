// Why a port did not open, in words, from the errno that PortOpen left.
#pragma once

#include <string>
#include <vector>

namespace kestrelctl {

// "cannot open COM1 (/dev/ttyS0) at 9600 baud: REASON", and for a
// permission problem a second line on how to get access. err 0 (no reason
// known) gives the result code's meaning. server_said: what a network server
// said when it turned us away (server_words.h), shown with ECONNABORTED.
std::vector<std::string> open_failure(unsigned com, const std::string& device, unsigned baud,
                                      int err, const std::string& server_said = {});

} // namespace kestrelctl
