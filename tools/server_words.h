// What a network server says to a client it turns away ("Device open failure:
// Value or file not found"), for the message of an open it refused: PortOpen
// can only name the cause by errno, so kestrelctl asks the server once more.
#pragma once

#include <string>

namespace kestrelctl {

// Connects to device's HOST:PORT (a tcp:// or rfc2217:// name) and reads what
// the server sends before it closes, at most 1 s and 160 bytes, telnet
// commands left out, leading and trailing blanks and line ends trimmed.
// Empty when nothing came, device is not a network name, or on Windows.
std::string server_words(const std::string& device);

} // namespace kestrelctl
