// Em4469_ReadBlock, Em4469_WriteBlock, Em4469_Login and read_h4100 on the wire.
#include "reader_fixture.h"

#include <array>

namespace {

constexpr Buffer unset = {0xEE, 0xEE, 0xEE, 0xEE};

// The block number is fixed inside these wrappers so that the calls share the port and buffer
// arguments of Call.
const Call read5 = [](int32_t p, uint8_t* d) { return Em4469_ReadBlock(p, 5, d); };
const Call write5 = [](int32_t p, uint8_t* d) { return Em4469_WriteBlock(p, 5, d); };
const Call login = [](int32_t p, uint8_t* d) { return Em4469_Login(p, d); };

class Em4469H4100 : public ReaderTest {};

} // namespace

TEST_F(Em4469H4100, WorkedFrames) {
    // The order matters. Block 5 is read before it is written, and the wrong login, which gives 3,
    // comes before the right one, which "write 2" depends on. For writes and logins the last
    // column is the source buffer, which must come back unchanged.
    const FrameCase cases[] = {
        {"read 5", read5, unset, "~003202058C", 0, "446905F5"},
        {"read 0", [](int32_t p, uint8_t* d) { return Em4469_ReadBlock(p, 0, d); }, unset,
         "~0032020087", 0, "446900F0"},
        {"read 0x10F", [](int32_t p, uint8_t* d) { return Em4469_ReadBlock(p, 0x10F, d); }, unset,
         "~0032020F9D", 0, "44690FFF"},
        {"h4100", read_h4100, unset, "~0028002A", 0, "12345678"},
        {"wrong login", login, {0, 0, 0, 0}, "~00330800000000AE", 3, "00000000"},
        {"login", login, {0x7C, 0x2E, 0x9B, 0x41}, "~0033087C2E9B41FF", 0, "7C2E9B41"},
        {"write 5", write5, {0x11, 0x22, 0x33, 0x44}, "~00340A051122334431", 0, "11223344"},
        {"write 2",
         [](int32_t p, uint8_t* d) { return Em4469_WriteBlock(p, 2, d); },
         {0x11, 0x22, 0x33, 0x44},
         "~00340A02112233442E",
         0,
         "11223344"},
        {"write 0x10F",
         [](int32_t p, uint8_t* d) { return Em4469_WriteBlock(p, 0x10F, d); },
         {1, 2, 3, 4},
         "~00340A0F0102030438",
         0,
         "01020304"},
    };
    check_frames(cases);
    // Looks at the stored blocks directly. The write to 0x10F is cut to 0x0F and so lands in block
    // 15.
    reader.with_model([](sim::ReaderModel& m) {
        EXPECT_EQ(sim::hex(m.em4469[5]), "11223344");
        EXPECT_EQ(sim::hex(m.em4469[2]), "11223344");
        EXPECT_EQ(sim::hex(m.em4469[15]), "01020304");
    });
}

// 0 and 1 read only, 2 write only, 3 neither, 4..15 both, 16 and above neither.
TEST_F(Em4469H4100, BlockTable) {
    // The block is cut to 8 bits before it is judged: 0x102 can be written but not read, just like
    // 2, and 0x110 is refused as 16.
    const struct {
        uint32_t block;
        bool read, write;
    } cases[] = {
        {0, true, false},     {1, true, false},      {2, false, true},      {3, false, false},
        {4, true, true},      {15, true, true},      {16, false, false},    {255, false, false},
        {0x102, false, true}, {0x103, false, false}, {0x110, false, false},
    };
    const Buffer password = {0x7C, 0x2E, 0x9B, 0x41}; // writing block 2 needs a login
    ASSERT_EQ(Em4469_Login(port, password.data()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        // HexToAsc adds no terminator, so the two digits are taken by length below.
        char field[3];
        const uint8_t low = static_cast<uint8_t>(c.block);
        HexToAsc(&low, field, 1);

        reader.clear_record();
        Buffer b = unset;
        EXPECT_EQ(Em4469_ReadBlock(port, c.block, b.data()), c.read ? 0 : 1);
        if (c.read) {
            // Ends the test when no frame arrived, since the next line indexes the first one.
            ASSERT_EQ(sent().size(), 1u);
            // Seven fixed characters and two for the block make 9; the checksum that follows is
            // not compared.
            EXPECT_EQ(sent()[0].substr(0, 9), std::string("~003202") + std::string(field, 2));
        } else {
            EXPECT_EQ(reader.received(), "");
            EXPECT_EQ(b, unset);
        }

        reader.clear_record();
        const Buffer data = {1, 2, 3, 4};
        EXPECT_EQ(Em4469_WriteBlock(port, c.block, data.data()), c.write ? 0 : 1);
        if (c.write) {
            ASSERT_EQ(sent().size(), 1u);
            // Seven fixed characters, two for the block and eight for the data make 17.
            EXPECT_EQ(sent()[0].substr(0, 17),
                      std::string("~00340A") + std::string(field, 2) + "01020304");
        } else {
            EXPECT_EQ(reader.received(), "");
        }
    }
}

// None of the four reports the reader's status.
TEST_F(Em4469H4100, Replies) {
    const Call all[] = {read5, read_h4100, write5, login};
    for (const char* script : {"status=01", "status=0A", "status=XY", "first=#"}) {
        for (Call call : all) {
            SCOPED_TRACE(script);
            faults(script);
            Buffer b = {0x7C, 0x2E, 0x9B, 0x41};
            EXPECT_EQ(call(port, b.data()), 3);
            EXPECT_EQ(sim::hex(b), "7C2E9B41"); // a read leaves its buffer untouched
        }
    }
    reader.with_model([](sim::ReaderModel& m) { // the writes above still reached the tag
        m = sim::ReaderModel::sample();
        m.rf = true;
    });
    const struct {
        const char* script;
        Call call;
        uint16_t result;
        const char* after;
    } cases[] = {
        {"data=12G4", read5, 1, "12EEEEEE"},
        {"data=ABCD12Z4", read_h4100, 1, "ABCD12EE"},
        {"lower", read5, 0, "446905F5"},
        {"raw=~XY00ZZ0a0b0c0dQQ\\r", read_h4100, 3, "EEEEEEEE"}, // length field, checksum
        {"raw=~00000020\\r", read5, 1, "EEEEEEEE"},              // status 00: the CR is not hex
        {"raw=~000A0031\\r", read5, 3, "EEEEEEEE"},
        {"raw=~XY00ZZQQ\\r", write5, 3, "EEEEEEEE"},
        {"raw=~XY00ZZQQ\\r", login, 3, "EEEEEEEE"},
        {"raw=~00000020\\r", login, 0, "EEEEEEEE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        faults(c.script);
        Buffer b = unset;
        EXPECT_EQ(c.call(port, b.data()), c.result);
        EXPECT_EQ(sim::hex(b), c.after);
    }
}

TEST_F(Em4469H4100, NoReplyGivesOneAfterAboutASecond) {
    faults("silent");
    Buffer b = unset;
    // Silence gives 1, where a malformed reply gives 3. The buffer must keep its fill either way.
    const auto ms = elapsed_ms([&] { EXPECT_EQ(Em4469_ReadBlock(port, 5, b.data()), 1); });
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(b, unset);
    // The one request is sent once and not repeated before the call gives up.
    EXPECT_EQ(sent(), std::vector{frame("~003202058C")});
}
