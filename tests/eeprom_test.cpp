// read_eep_buffer and write_eep_buffer on the wire.
#include "reader_fixture.h"

#include <array>

namespace {

using Bytes = std::array<uint8_t, 8>;

// Fill for read destinations, so that a byte the call did not store is still recognisable as EE.
constexpr Bytes unset = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

class Eeprom : public ReaderTest {
  protected:
    // Takes the block straight from the model, so that checking a write does not depend on
    // read_eep_buffer.
    Bytes block(unsigned b) {
        return reader.with_model([&](sim::ReaderModel& m) { return m.eeprom[b]; });
    }
};

} // namespace

// After '~' and 00 come the command, a length, the data and a checksum. The length counts hex
// characters, and the checksum is the low byte of the sum of the character codes between '~' and
// itself. In "~00310600000852" the data 000008 has 6 characters, and 003106000008 adds up to
// 0x252, which gives 52.
TEST_F(Eeprom, WorkedFrames) {
    // Block, offset and count lead the data, each cut to 8 bits: 0x105, 0x108, 0x100 go out as 05,
    // 08, 00. A count of 0 still sends a frame, and offset 8 is accepted with it because 8 + 0
    // does not pass the end of the block.
    const struct {
        const char* what;
        Call call;
        Bytes buffer; // source of a write, destination of a read
        const char* frame;
        const char* after;
    } cases[] = {
        {"read 0, 0, 8", [](int32_t p, uint8_t* b) { return read_eep_buffer(p, 0, 0, 8, b); },
         unset, "~00310600000852", "0001020304050607"},
        {"read 2, 0, 4", [](int32_t p, uint8_t* b) { return read_eep_buffer(p, 2, 0, 4, b); },
         unset, "~00310602000450", "10111213EEEEEEEE"},
        {"read 5, 8, 0", [](int32_t p, uint8_t* b) { return read_eep_buffer(p, 5, 8, 0, b); },
         unset, "~00310605080057", "EEEEEEEEEEEEEEEE"},
        {"read low 8 bits",
         [](int32_t p, uint8_t* b) { return read_eep_buffer(p, 0x105, 0x108, 0x100, b); }, unset,
         "~00310605080057", "EEEEEEEEEEEEEEEE"},
        {"read count 0, null",
         [](int32_t p, uint8_t*) { return read_eep_buffer(p, 5, 8, 0, nullptr); }, unset,
         "~00310605080057", "EEEEEEEEEEEEEEEE"},
        {"write 2, 4, 2",
         [](int32_t p, uint8_t* b) { return write_eep_buffer(p, 2, 4, 2, b); },
         {0xAA, 0xBB},
         "~00300A020402AABB62",
         "AABB000000000000"},
        {"write 5, 3, 5",
         [](int32_t p, uint8_t* b) { return write_eep_buffer(p, 5, 3, 5, b); },
         {0x61, 0x62, 0x63, 0x64, 0x65},
         "~00301005030561626364655E",
         "6162636465000000"},
        {"write 5, 0, 0", [](int32_t p, uint8_t* b) { return write_eep_buffer(p, 5, 0, 0, b); },
         unset, "~0030060500004E", "EEEEEEEEEEEEEEEE"},
        {"write low 8 bits",
         [](int32_t p, uint8_t* b) { return write_eep_buffer(p, 0x105, 0x100, 0x100, b); }, unset,
         "~0030060500004E", "EEEEEEEEEEEEEEEE"},
        {"write count 0, null",
         [](int32_t p, uint8_t*) { return write_eep_buffer(p, 5, 0, 0, nullptr); }, unset,
         "~0030060500004E", "EEEEEEEEEEEEEEEE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, received() would also hold the frames of the earlier cases.
        reader.clear_record();
        Bytes b = c.buffer;
        EXPECT_EQ(c.call(port, b.data()), 0);
        EXPECT_EQ(reader.received(), frame(c.frame));
        // For a write, this shows that the source buffer was left as it was.
        EXPECT_EQ(sim::hex(b), c.after);
    }
    // Block 2 held 10 to 17 and has taken AA BB at offset 4. Block 5 began as 28, 29, 2A and has
    // taken five bytes from offset 3; the count 0 writes had EE in their source, and none of it
    // arrived.
    EXPECT_EQ(sim::hex(block(2)), "10111213AABB1617");
    EXPECT_EQ(sim::hex(block(5)), "28292A6162636465");
}

TEST_F(Eeprom, RefusedRequestsSendNothing) {
    // Offset plus count may reach 8 at most, so 4 + 5 is refused. 0xFF + 2 is 0x101, which would
    // pass as 1 if the sum were kept in 8 bits.
    const struct {
        uint32_t block, offset, count;
        bool null;
    } cases[] = {
        {32, 0, 1, false},   {255, 0, 1, false},  {0x120, 0, 1, false}, // 0x120 is block 32
        {0, 4, 5, false},    {0, 8, 1, false},    {0, 0, 9, false},
        {0, 0xFF, 2, false}, {0, 2, 0xFF, false}, // the sum does not wrap
        {0, 0, 1, true},     {31, 0, 8, true},    // null buffer with bytes to move
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.block) + " " + std::to_string(c.offset) + " " +
                     std::to_string(c.count) + (c.null ? " null" : ""));
        Bytes b = unset;
        uint8_t* buffer = c.null ? nullptr : b.data();
        EXPECT_EQ(read_eep_buffer(port, c.block, c.offset, c.count, buffer), 1);
        EXPECT_EQ(write_eep_buffer(port, c.block, c.offset, c.count, buffer), 1);
        EXPECT_EQ(b, unset);
    }
    // The record is not cleared inside the loop, so this one check covers both calls of every
    // case.
    EXPECT_EQ(reader.received(), "");
}

// Both report the reader's status; the read stores nothing unless status is "00".
TEST_F(Eeprom, Replies) {
    const struct {
        const char* script;
        uint16_t read;
        const char* after; // destination of a read of block 2, offset 0, count 4
        uint16_t write;
    } cases[] = {
        {"status=05", 5, "EEEEEEEE", 5},
        {"status=01", 1, "EEEEEEEE", 1},
        {"status=0A", 10, "EEEEEEEE", 10},
        {"status=0a", 10, "EEEEEEEE", 10},
        {"status=FF", 255, "EEEEEEEE", 255},
        {"status=0G", 3, "EEEEEEEE", 3},
        {"first=#", 3, "EEEEEEEE", 3},
        {"raw=~", 3, "EEEEEEEE", 3},
        {"on=1 data=AABBZZDD", 1, "AABBEEEE", 0},
        {"cut=5", 1, "EEEEEEEE", 3},            // "~0000", silence: no data to decode; cut short
        {"raw=~00000020\\r", 1, "EEEEEEEE", 0}, // status 00, the CR is not hex
        {"on=1 raw=~XY00ZZ10111213QQ\\r", 3, "EEEEEEEE", 0}, // length field, checksum
        {"on=1 lower data=aabbccdd", 0, "AABBCCDD", 0},
    };
    // "on=1": the read's reply only; the write (frame 2) gets the reader's own.
    const uint8_t src[4] = {1, 2, 3, 4};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        faults(c.script);
        Bytes b = unset;
        EXPECT_EQ(read_eep_buffer(port, 2, 0, 4, b.data()), c.read);
        EXPECT_EQ(sim::hex(b).substr(0, 8), c.after);
        EXPECT_EQ(sim::hex(b).substr(8), "EEEEEEEE");
        faults(std::string(c.script).rfind("on=1", 0) == 0 ? "" : c.script);
        EXPECT_EQ(write_eep_buffer(port, 2, 0, 4, src), c.write);
    }
}

TEST_F(Eeprom, NoReplyGivesOneAfterAboutASecond) {
    faults("silent");
    Bytes b = unset;
    const auto ms = elapsed_ms([&] { EXPECT_EQ(read_eep_buffer(port, 0, 0, 8, b.data()), 1); });
    // The limit leaves 50 ms of slack below one second. Complete silence gives 1, unlike the reply
    // cut short above, which gives 3.
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(b, unset);
    // A single frame: the request is not repeated during the wait.
    EXPECT_EQ(sent(), std::vector{frame("~00310600000852")});
}

TEST_F(Eeprom, WholeEepromRoundTrip) {
    std::array<Bytes, 32> want;
    for (unsigned b = 0; b < 32; ++b) {
        // b * 8 + i takes each value from 0 to 255 once, and the XOR keeps them distinct, so a
        // misplaced byte shows. Block 0 starts with A5 and block 31 ends with 5A.
        for (unsigned i = 0; i < 8; ++i)
            want[b][i] = static_cast<uint8_t>((b * 8 + i) ^ 0xA5);
        // Two runs inside the block: the offsets matter.
        ASSERT_EQ(write_eep_buffer(port, b, 0, 3, want[b].data()), 0);
        ASSERT_EQ(write_eep_buffer(port, b, 3, 5, want[b].data() + 3), 0);
    }
    for (unsigned b = 0; b < 32; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(block(b), want[b]);
        Bytes back = unset;
        ASSERT_EQ(read_eep_buffer(port, b, 0, 8, back.data()), 0);
        EXPECT_EQ(back, want[b]);
    }
    // 32 blocks with two writes and one read each.
    EXPECT_EQ(sent().size(), 96u);
}
