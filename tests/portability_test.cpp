// What other processors do differently from x86: 32-bit ARM traps on some
// unaligned accesses, and plain char is unsigned on ARM. The codec and the
// buffer calls must work on bytes wherever the caller's buffer starts, and
// the same characters must be digits whatever the sign of char.
#include "reader_fixture.h"

#include <cstring>

namespace {

// Room for the longest buffer at any of the eight offsets, with a guard
// pattern around it so that a write outside the range shows.
struct Slab {
    alignas(16) uint8_t bytes[256 + 16 + 16];
    Slab() { std::memset(bytes, 0xA5, sizeof bytes); }
    uint8_t* at(size_t offset) { return bytes + 8 + offset; }
    bool guards_intact(size_t offset, size_t length) const {
        for (size_t i = 0; i < sizeof bytes; ++i) {
            const bool inside = i >= 8 + offset && i < 8 + offset + length;
            if (!inside && bytes[i] != 0xA5) return false;
        }
        return true;
    }
};

TEST(Unaligned, CodecWorksAtEveryOffset) {
    const uint8_t data[5] = {0x00, 0x7F, 0x80, 0xC3, 0xFF};
    for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        Slab text, bytes;
        char* hex = reinterpret_cast<char*>(text.at(offset));
        EXPECT_EQ(HexToAsc(data, hex, 5), 0);
        EXPECT_EQ(std::string(hex, 10), "007F80C3FF");
        EXPECT_TRUE(text.guards_intact(offset, 10));

        EXPECT_EQ(AscToHex(hex, bytes.at(offset), 5), 0);
        EXPECT_EQ(std::memcmp(bytes.at(offset), data, 5), 0);
        EXPECT_TRUE(bytes.guards_intact(offset, 5));
    }
}

// A digit with its top bit set is not a digit: a signed/unsigned mix-up
// (masking with 0x7F, a table indexed by a negative char) would take it.
TEST(CharSign, HighBitCharactersAreNeverDigits) {
    for (int top = 0x80; top <= 0xFF; ++top) {
        SCOPED_TRACE(top);
        const char text[2] = {static_cast<char>(top), '0'};
        uint8_t out = 0x5A;
        EXPECT_EQ(AscToHex(text, &out, 1), 1);
        const char low[2] = {'0', static_cast<char>(top)};
        EXPECT_EQ(AscToHex(low, &out, 1), 1);
        EXPECT_EQ(out, 0x5A);
    }
}

class UnalignedReader : public ReaderTest {};

TEST_F(UnalignedReader, BufferCallsWorkAtEveryOffset) {
    for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        Slab out, in;
        uint8_t* src = out.at(offset);
        for (size_t i = 0; i < 116; ++i)
            src[i] = static_cast<uint8_t>(i * 7 + offset);

        ASSERT_EQ(write_h4150_buffer(port, 0, 116, src), 0);
        ASSERT_EQ(read_h4150_buffer(port, 0, 116, in.at(offset)), 0);
        EXPECT_EQ(std::memcmp(in.at(offset), src, 116), 0);
        EXPECT_TRUE(in.guards_intact(offset, 116));

        // A range that starts and ends inside words.
        Slab part;
        ASSERT_EQ(read_h4150_buffer(port, 5, 13, part.at(offset)), 0);
        EXPECT_EQ(std::memcmp(part.at(offset), src + 5, 13), 0);
        EXPECT_TRUE(part.guards_intact(offset, 13));

        Slab eep_in, eep_out;
        uint8_t* e = eep_out.at(offset);
        for (size_t i = 0; i < 8; ++i)
            e[i] = static_cast<uint8_t>(0xF0 + i + offset);
        ASSERT_EQ(write_eep_buffer(port, 9, 0, 8, e), 0);
        ASSERT_EQ(read_eep_buffer(port, 9, 0, 8, eep_in.at(offset)), 0);
        EXPECT_EQ(std::memcmp(eep_in.at(offset), e, 8), 0);
        EXPECT_TRUE(eep_in.guards_intact(offset, 8));

        Slab word;
        ASSERT_EQ(rd_h4150_block(port, 5, word.at(offset)), 0);
        EXPECT_EQ(std::memcmp(word.at(offset), src + 8, 4), 0);
        EXPECT_TRUE(word.guards_intact(offset, 4));
    }
}

} // namespace
