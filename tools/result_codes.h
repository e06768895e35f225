// The meaning of each library result code, taken from the table that lives
// beside the library (library/result_codes.tsv) and that the Python package
// reads too.
#pragma once

#include <string>
#include <string_view>

namespace kestrelctl {

// The meaning of `code` as returned by the export `operation`.
std::string_view meaning(std::string_view operation, int code);

// "operation: result N: meaning", the form the Python binding uses as well.
std::string describe(std::string_view operation, int code);

} // namespace kestrelctl
