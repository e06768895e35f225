// Why a port did not open, in words, from the errno that PortOpen left.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrelctl {

// "cannot open COM1 (/dev/ttyS0) at 9600 baud: REASON", and for a
// permission problem a second line on how to get access. err 0 (no reason
// known) gives the result code's meaning. server_said: what a network server
// said when it turned us away (server_words.h), shown with ECONNABORTED.
std::vector<std::string> open_failure(unsigned com, const std::string& device, unsigned baud,
                                      int err, const std::string& server_said = {});

// The socket a kestreld: port connects to, as the library finds it.
std::string kestreld_socket();

// A kestreld: port (kestreld:NAME or kestreld:NAME?shared).
bool is_kestreld_port(const std::string& device);

// Why a call or open on a kestreld: port failed, where the daemon gives the
// errno a serial line would read otherwise; nullopt for other ports and causes.
// in_call: a call's failure (else PortOpen's).
std::optional<std::string> kestreld_failure(const std::string& device, unsigned baud, int err,
                                            bool in_call);

} // namespace kestrelctl
