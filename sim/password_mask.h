// What a log or a message may show of a frame the host sent: its password
// characters and the checksum after them (which would give them away) as '*',
// as the library's trace writes them.
#pragma once

#include <string>

namespace sim {

// An ASCII frame ("~00" code length data checksum CR), or a binary one (STX
// LEN CMD DATA BCC ETX) when binary; a frame cut short is hidden as far as it goes.
std::string hide_passwords(std::string frame, bool binary);

} // namespace sim
