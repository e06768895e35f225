// The meaning of each library result code, taken from the table that lives
// beside the library (library/result_codes.tsv) and that the Python package
// reads too.
#pragma once

#include <string>
#include <string_view>

namespace kestrelctl {

// The meaning of `code` as returned by the export `operation`.
std::string_view meaning(std::string_view operation, int code);

// Why `operation` failed, from the errno it left: the operation's own row for
// that errno, then the row for every operation, then the system's text.
std::string reason(std::string_view operation, int err);

// "operation: result N: why", the form the Python binding uses as well: the
// reason from errno, or (errno 0: no cause known) the result code's meaning.
std::string describe(std::string_view operation, int code, int err = 0);

} // namespace kestrelctl
