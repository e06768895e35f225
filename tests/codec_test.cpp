// HexToAsc and AscToHex, which reach no port: every byte value, upper-case
// digits and nothing written past them, the first bad pair, the 16-bit count.
#include "kestrel.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

TEST(HexToAsc, WritesUpperCaseDigitsAndNothingAfter) {
    const uint8_t bytes[] = {0x00, 0x09, 0x0A, 0x9F, 0xA0, 0xFF};
    // Six bytes make 12 digits; a terminating null or an extra digit would overwrite one of the
    // two spare '#'.
    char out[14];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(HexToAsc(bytes, out, 6), 0);
    EXPECT_EQ(std::string(out, 14), "00090A9FA0FF##");
}

TEST(HexToAsc, RoundTripsEveryByteValue) {
    uint8_t bytes[256], back[256];
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    // Two digits for each of 256 bytes, with no room for a terminator.
    char text[512];
    EXPECT_EQ(HexToAsc(bytes, text, 256), 0);
    EXPECT_EQ(AscToHex(text, back, 256), 0);
    EXPECT_EQ(std::memcmp(bytes, back, 256), 0);
}

struct DecodeCase {
    const char* text;
    uint32_t count;
    uint16_t result;
    const char* expected; // destination afterwards, as hex of 2 bytes (prefilled EE EE)
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << '"' << c.text << "\" count " << c.count;
}

class AscToHexCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(AscToHexCases, StoresUpToTheFirstBadPair) {
    const DecodeCase& c = GetParam();
    uint8_t dst[2] = {0xEE, 0xEE};
    EXPECT_EQ(AscToHex(c.text, dst, c.count), c.result);
    char hex[5];
    HexToAsc(dst, hex, 2);
    EXPECT_EQ(std::string(hex, 4), c.expected);
}

// A byte is stored only when both its digits are good: "12G4" stores 0x12, stops at G with result
// 1 and leaves the second byte at EE.
INSTANTIATE_TEST_SUITE_P(Table, AscToHexCases,
                         ::testing::Values(DecodeCase{"1a2B", 2, 0, "1A2B"}, // either case
                                           DecodeCase{"12G4", 2, 1, "12EE"}, // partial decode
                                           DecodeCase{"G1", 1, 1, "EEEE"},   // bad high digit
                                           DecodeCase{"1G", 1, 1, "EEEE"},   // bad low digit
                                           DecodeCase{"@`", 1, 1, "EEEE"}, // neighbours of A and a
                                           DecodeCase{"fF", 1, 0, "FFEE"},
                                           DecodeCase{"", 0, 0, "EEEE"}, // count 0 touches nothing
                                           DecodeCase{"", 0x10000, 0,
                                                      "EEEE"}, // only the low 16 bits count
                                           DecodeCase{"7f", 0x10001, 0, "7FEE"}));

// 0x10001 is cut to 1 and gives "AB"; an uncut count would run past both arrays.
TEST(HexToAsc, CountIsCutToSixteenBits) {
    const uint8_t bytes[] = {0xAB};
    char out[2] = {'#', '#'};
    EXPECT_EQ(HexToAsc(bytes, out, 0x10000), 0);
    EXPECT_EQ(std::string(out, 2), "##");
    EXPECT_EQ(HexToAsc(bytes, out, 0x10001), 0);
    EXPECT_EQ(std::string(out, 2), "AB");
}
