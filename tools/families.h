// The command tables, one per family of library calls.
#pragma once

#include "commands.h"

#include <vector>

namespace kestrelctl {

std::vector<Command> reader_commands();     // rf, status, beep
std::vector<Command> h4150_word_commands(); // h4150 reads, writes, passwords
std::vector<Command> h4150_area_commands(); // h4150 dump and load
std::vector<Command> em4469_h4100_commands();
std::vector<Command> eeprom_commands();
std::vector<Command> watch_commands();
std::vector<Command> ports_commands();

} // namespace kestrelctl
