// errno values by their symbolic names, as the result-code table and --json
// write them.
#pragma once

#include <string>
#include <string_view>

namespace kestrelctl {

// "ETIMEDOUT"; the number in decimal for a value without a name here.
std::string errno_name(int err);
// The number of a name errno_name gives; 0 for one it does not know.
int errno_number(std::string_view name);

} // namespace kestrelctl
