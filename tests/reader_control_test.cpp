// PowerOn, PowerOff, get_status, dv_beep on the wire.
#include "reader_fixture.h"

namespace {

using Control = uint16_t (*)(int32_t);

struct Export {
    const char* name;
    Control call;
};

// The table needs plain function pointers of one signature, so dv_beep, which takes a second
// argument, goes in through a captureless lambda that fixes it at 1.
const Export reader_controls[] = {
    {"PowerOn", PowerOn},
    {"PowerOff", PowerOff},
    {"get_status", get_status},
    {"dv_beep", [](int32_t p) { return dv_beep(p, 1); }},
};

class ReaderControl : public ReaderTest {};

} // namespace

TEST_F(ReaderControl, WorkedFrames) {
    // The last two digits are the low byte of the sum of the characters after the tilde: for
    // PowerOn, "002500" adds up to 0x127, hence 27.
    const struct {
        const char* what;
        Control call;
        const char* frame;
    } cases[] = {
        {"PowerOn", PowerOn, "~00250027"},
        {"PowerOff", PowerOff, "~00260028"},
        {"get_status", get_status, "~00260028"},
        {"dv_beep 0", [](int32_t p) { return dv_beep(p, 0); }, "~002702008B"},
        {"dv_beep 1", [](int32_t p) { return dv_beep(p, 1); }, "~002702018C"},
        {"dv_beep FF", [](int32_t p) { return dv_beep(p, 0xFF); }, "~002702FFB7"},
        {"dv_beep 1FF", [](int32_t p) { return dv_beep(p, 0x1FF); }, "~002702FFB7"}, // low 8 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reader.clear_record();
        EXPECT_EQ(c.call(port), 0);
        EXPECT_EQ(reader.received(), frame(c.frame));
    }
    // Four cases call dv_beep, and the one with argument 0 counts too; clear_record between cases
    // leaves this total alone.
    EXPECT_EQ(reader.with_model([](sim::ReaderModel& m) { return m.beeps; }), 4);
}

// The fixture starts with the field on, so PowerOff comes first to show a change, and PowerOn must
// precede get_status for the same reason.
TEST_F(ReaderControl, FieldFollowsTheCommandsAndGetStatusSwitchesItOff) {
    const auto rf = [&] { return reader.with_model([](sim::ReaderModel& m) { return m.rf; }); };
    ASSERT_EQ(PowerOff(port), 0);
    EXPECT_FALSE(rf());
    ASSERT_EQ(PowerOn(port), 0);
    EXPECT_TRUE(rf());
    ASSERT_EQ(get_status(port), 0);
    EXPECT_FALSE(rf());
}

// None of the four reports the reader's status; a reply is examined whole.
TEST_F(ReaderControl, RepliesGiveZeroOrThree) {
    // A nonzero status gives 3 even in a well-formed frame: "000A00" sums to 0x131, which matches
    // the 31 in the reply.
    const struct {
        const char* script;
        uint16_t result;
    } cases[] = {
        {"status=01", 3},
        {"status=0A", 3},
        {"status=XY", 3},
        {"first=#", 3},
        {"raw=#0000000\\r", 3},
        {"raw=~XY00ZZQQ\\r", 3}, // length field and checksum spoiled
        {"cut=5", 3},            // "~0000" and silence: cut short
        {"corrupt=7", 3},        // checksum
        {"corrupt=9/0C", 3},     // no final CR
        {"raw=~000A0031\\r", 3},
        {"raw=~00000020\\r", 0}, // whole frames
    };
    for (const auto& c : cases) {
        for (const Export& e : reader_controls) {
            SCOPED_TRACE(std::string(c.script) + " " + e.name);
            // Set anew before each call, because a spoiled reply can leave the handle out of step;
            // faults() first recovers it, otherwise the script would meet the probe instead of the
            // call's frame.
            faults(c.script);
            EXPECT_EQ(e.call(port), c.result);
        }
    }
}

TEST_F(ReaderControl, NoReplyGivesOneAfterAboutASecond) {
    faults("silent");
    const auto ms = elapsed_ms([&] { EXPECT_EQ(PowerOn(port), 1); });
    // A single wait lasts about 1000 ms, so the upper bound leaves no room for a second one.
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(sent(), std::vector{frame("~00250027")}); // sent once, not retried
}
