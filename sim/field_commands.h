// Tags coming and going while the reader runs: one command a line, as
// kestrel-sim reads them from its standard input.
//
//   tag none               the field is empty
//   tag h4100 HEX8         an H4100 tag with these four bytes (byte 0 first)
//   tag em4469 [HEX8] [N=HEX8]...
//                          a fresh EM4469 tag; HEX8 its password (default 7C2E9B41),
//                          N=HEX8 block N's contents (0..15 but 2; 3 is the protection word)
//   tag h4150 [HEX8]       a fresh H4150 tag; HEX8 its password (default 00000000)
//   tag sample             the three tags the reader starts with
//
// Each command replaces whatever was in the field (and ends its logins).
// Blank lines and lines starting with '#' are skipped.
#pragma once

#include "reader_model.h"

#include <string>
#include <string_view>

namespace sim {

// "" when the line was taken, else why not (the model is then unchanged).
std::string field_command(ReaderModel& model, std::string_view line);

} // namespace sim
