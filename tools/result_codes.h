// The meaning of each library result code, taken from the table that the
// Python package ships too (bindings/python/kestrel/result_codes.tsv).
#pragma once

#include <string>
#include <string_view>

namespace kestrelctl {

// The meaning of `code` as returned by the export `operation`.
std::string_view meaning(std::string_view operation, int code);

// "operation: result N: meaning", the form the Python binding uses as well.
std::string describe(std::string_view operation, int code);

} // namespace kestrelctl
