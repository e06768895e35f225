// The two escapes, byte for byte.
#include "escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Both members are std::string, not const char*, so that a row can hold a NUL byte.
struct Case {
    std::string in, out;
};

TEST(Escaped, KeepsPrintableAsciiAndWritesEveryOtherByteSoItCanBeReadBack) {
    // The NUL is appended with s + '\0' because a std::string built from a plain literal ends at
    // the first NUL, which would drop that byte from the test.
    const Case cases[] = {
        {"FT232R USB UART", "FT232R USB UART"},
        {"\x1b[2J", "\\x1B[2J"},
        {"line\nforged", "line\\nforged"},
        {"~00\r", "~00\\r"},
        {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
        {"\x7f\x80\xff"s + '\0', "\\x7F\\x80\\xFF\\x00"},
        {"caf\xc3\xa9", "caf\\xC3\\xA9"},
        {"\t", "\\x09"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::escaped(c.in), c.out) << c.out;
}

TEST(Bracketed, KeepsPrintableAsciiButTheBracketAndWritesEveryOtherByteAsHH) {
    // The closing bracket stays as it is: "a<b>" becomes "a<3C>b>". Escaping the opening one is
    // enough, because every '<' in the result then starts a byte code.
    const Case cases[] = {
        {"~00250027\r", "~00250027<0D>"},
        {"a<b>", "a<3C>b>"},
        {"\x1b\n\x7f\xff"s + '\0', "<1B><0A><7F><FF><00>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::bracketed(c.in), c.out) << c.out;
}

TEST(JsonString, WritesWhatJsonDumpsWritesAfterBadBytesBecameReplacementCharacters) {
    // U+FFFD in UTF-8, three bytes. The rows expect one for each bad byte, not one per sequence:
    // ED A0 80 gives three, and E2 82 before "A" gives two and keeps the A. Some inputs are split
    // into two literals because a \x escape takes in every hex digit after it, so "\xff" followed
    // directly by b would read as one number.
    const std::string fffd = "\xef\xbf\xbd";
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"\x01\x1b\x1f\x7f"s + '\0', "\"\\u0001\\u001b\\u001f\\u007f\\u0000\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a\xff"
         "b",
         "\"a" + fffd + "b\""},
        {"\xc3", "\"" + fffd + "\""}, // cut short at the end
        {"\xe2\x82"
         "A",
         "\"" + fffd + fffd + "A\""},                       // each byte of a cut sequence
        {"\xc0\xaf", "\"" + fffd + fffd + "\""},            // overlong
        {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""}, // a surrogate
        {"\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""}, // above U+10FFFF
        {"\x80"
         "\xc3\xa9",
         "\"" + fffd + "\xc3\xa9\""}, // a stray continuation
        {"\xc2\x80", "\"\xc2\x80\""}, // C1 controls are UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::json_string(c.in), c.out) << c.out;
}

} // namespace
