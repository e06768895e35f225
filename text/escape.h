// Bytes as text: for a person (messages, listings, logs) and for JSON. Plain
// C++, no dependencies, so that every program of the project can share it.
#pragma once

#include <string>
#include <string_view>

namespace text {

// For a person, on one line: printable ASCII as it is, \" \\ \r \n, and \xHH
// (upper-case hex) for every other byte, as the frame trace writes its bytes.
// An ESC or a newline in what is shown can neither drive a terminal nor forge
// a line, and the bytes can be read back exactly.
std::string escaped(std::string_view bytes);

// For a log of frames, where CR ends most of them: printable ASCII but '<' as
// it is, every other byte as <HH> ("~00250027<0D>").
std::string bracketed(std::string_view bytes);

// A JSON string, quotes included, the way Python's json.dumps(ensure_ascii=False)
// writes the same text after each byte that is not part of a valid UTF-8
// sequence became U+FFFD: \" \\ \b \f \n \r \t, \u00XX (lower-case hex) for the
// other characters below U+0020 and for U+007F, everything else as UTF-8.
std::string json_string(std::string_view bytes);

} // namespace text
