// The ten H4150 word commands on the wire.
#include "reader_fixture.h"

#include <array>
#include <cerrno>

namespace {

std::string hex(const Buffer& b) {
    return sim::hex(b);
}

const Call rd5 = [](int32_t p, uint8_t* d) { return rd_h4150_block(p, 5, d); };
const Call wr5 = [](int32_t p, uint8_t* d) { return write_h4150_block(p, 5, d); };
const Call ptword = [](int32_t p, uint8_t* d) { return write_h4150_ptword(p, d); };
const Call ctword = [](int32_t p, uint8_t* d) { return write_h4150_ctword(p, d); };
const Call csc = [](int32_t p, uint8_t* d) { return csc_h4150(p, d); };
// Passes the same four bytes as the current and the new password. With zeros, as in the Replies
// test, the current password matches and the new one changes nothing.
const Call password = [](int32_t p, uint8_t* d) { return write_h4150_password(p, d, d); };

class H4150Words : public ReaderTest {};

} // namespace

// Reads leave the word in the buffer; writes send it and leave it as it was.
TEST_F(H4150Words, WorkedFrames) {
    const Buffer abcd = {0xA1, 0xB2, 0xC3, 0xD4};
    // The order matters: the reads come before the writes that change words 1, 2 and 5, and the
    // password is changed last because "csc right" needs it to be zeros. The four named reads send
    // the same command 22 as rd_h4150_block, with words 20, 21, 01 and 02 in hex, although
    // rd_h4150_block itself refuses those words. Likewise ptword and ctword send command 21 for
    // words 1 and 2.
    const FrameCase cases[] = {
        {"rd 5", rd5, {}, "~002202058B", 0, "05FA45C5"},
        {"rd 3",
         [](int32_t p, uint8_t* d) { return rd_h4150_block(p, 3, d); },
         {},
         "~0022020389",
         0,
         "03FC43C3"},
        {"rd 31",
         [](int32_t p, uint8_t* d) { return rd_h4150_block(p, 31, d); },
         {},
         "~0022021F9D",
         0,
         "1FE05FDF"},
        {"rd 0x105",
         [](int32_t p, uint8_t* d) { return rd_h4150_block(p, 0x105, d); },
         {},
         "~002202058B",
         0,
         "05FA45C5"},
        {"rdsn", rdsn_h4150, {}, "~0022022088", 0, "4B455354"},
        {"rdid", rdid_h4150, {}, "~0022022189", 0, "48411500"},
        {"rdpw", rdpw_h4150, {}, "~0022020187", 0, "01FE41C1"},
        {"rdcw", rdcw_h4150, {}, "~0022020288", 0, "02FD42C2"},
        {"write 5", wr5, {0x12, 0x34, 0x56, 0x78}, "~00210A05123456783D", 0, "12345678"},
        {"write 5 again", wr5, {0x11, 0x22, 0x33, 0x44}, "~00210A05112233442D", 0, "11223344"},
        {"write 2", [](int32_t p, uint8_t* d) { return write_h4150_block(p, 2, d); }, abcd,
         "~00210A02A1B2C3D46A", 0, "A1B2C3D4"},
        {"write 0x11F", [](int32_t p, uint8_t* d) { return write_h4150_block(p, 0x11F, d); }, abcd,
         "~00210A1FA1B2C3D47F", 0, "A1B2C3D4"},
        {"ptword", ptword, abcd, "~00210A01A1B2C3D469", 0, "A1B2C3D4"},
        {"ctword", ctword, {1, 2, 3, 4}, "~00210A020102030420", 0, "01020304"},
        {"csc right", csc, {0, 0, 0, 0}, "~00200800000000AA", 0, "00000000"},
        {"csc wrong", csc, {0x12, 0x34, 0x56, 0x78}, "~00200812345678CE", 3, "12345678"},
        {"password",
         [](int32_t p, uint8_t* d) {
             // The case's buffer is the new password, so the current one, still zeros, is kept
             // here. The frame carries both, 8 + 8 characters, hence its length field of 10 in
             // hex.
             const uint8_t current[4] = {0, 0, 0, 0};
             return write_h4150_password(p, current, d);
         },
         {0x12, 0x34, 0x56, 0x78},
         "~00241000000000123456784B",
         0,
         "12345678"},
    };
    check_frames(cases);
    // The later write wins: word 5 holds the bytes of "write 5 again", and word 2 holds ctword's
    // bytes in place of those from "write 2". Word 31 was addressed as 0x11F.
    reader.with_model([](sim::ReaderModel& m) {
        EXPECT_EQ(hex(m.h4150[5]), "11223344");
        EXPECT_EQ(hex(m.h4150[31]), "A1B2C3D4");
        EXPECT_EQ(hex(m.h4150[1]), "A1B2C3D4");
        EXPECT_EQ(hex(m.h4150[2]), "01020304");
        EXPECT_EQ(hex(m.h4150_password), "12345678");
    });
}

TEST_F(H4150Words, WordsOutOfRangeSendNothing) {
    // A read refuses words 0 to 2, but a write refuses only 0 and 1 at the low end; both refuse
    // 32. The word is cut to 8 bits first, so 0x102 fails as 2 for a read and 0x101 as 1 for a
    // write.
    const struct {
        const char* what;
        uint16_t (*call)(int32_t, uint32_t, uint8_t*);
        uint32_t word;
    } cases[] = {
        {"read", rd_h4150_block, 0},
        {"read", rd_h4150_block, 1},
        {"read", rd_h4150_block, 2},
        {"read", rd_h4150_block, 32},
        {"read", rd_h4150_block, 255},
        {"read", rd_h4150_block, 0x102},
        {"write", [](int32_t p, uint32_t w, uint8_t* d) { return write_h4150_block(p, w, d); }, 0},
        {"write", [](int32_t p, uint32_t w, uint8_t* d) { return write_h4150_block(p, w, d); }, 1},
        {"write", [](int32_t p, uint32_t w, uint8_t* d) { return write_h4150_block(p, w, d); }, 32},
        {"write", [](int32_t p, uint32_t w, uint8_t* d) { return write_h4150_block(p, w, d); },
         0x101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.word));
        Buffer b = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(c.call(port, c.word, b.data()), 1);
        EXPECT_EQ(hex(b), "EEEEEEEE");
    }
    // Checked once after the loop, so a frame from any of the refused calls would show.
    EXPECT_EQ(reader.received(), "");
}

// rd_h4150_block reports the reader's status; every other word command gives 3.
TEST_F(H4150Words, Replies) {
    const Call reads[] = {rdsn_h4150, rdid_h4150, rdpw_h4150, rdcw_h4150};
    const Call writes[] = {wr5, ptword, ctword, csc, password};
    const struct {
        const char* script;
        Call call;
        uint16_t result;
        const char* after; // the buffer, prefilled EE
    } cases[] = {
        {"status=0A", rd5, 10, "EEEEEEEE"},
        {"status=01", rd5, 1, "EEEEEEEE"},
        {"status=FF", rd5, 255, "EEEEEEEE"},
        {"status=XY", rd5, 3, "EEEEEEEE"},
        {"first=# status=0A", rd5, 3, "EEEEEEEE"},
        {"status=0A", rdsn_h4150, 3, "EEEEEEEE"},
        {"status=01", rdsn_h4150, 3, "EEEEEEEE"},
        {"status=XY", rdsn_h4150, 3, "EEEEEEEE"},
        {"data=12G4", rd5, 1, "12EEEEEE"}, // bytes before the bad pair are stored
        {"data=AB34CDZZ", rdsn_h4150, 1, "AB34CDEE"},
        {"lower", rd5, 0, "05FA45C5"},
        {"raw=~XY00ZZ05fa45c5QQ\\r", rd5, 3, "EEEEEEEE"}, // length field and checksum
        {"raw=~00000020\\r", rd5, 1, "EEEEEEEE"},         // status 00: the CR is not hex
        {"raw=~00000812345678CC\\r", rd5, 0, "12345678"},
        {"raw=~00000812345678CD\\r", rd5, 3, "EEEEEEEE"}, // checksum
        {"raw=~00000612345678CA\\r", rd5, 3, "EEEEEEEE"}, // length field
        {"raw=~00000812345678CC\\n", rd5, 3, "EEEEEEEE"}, // final CR
        {"raw=~000A0031\\r", rd5, 10, "EEEEEEEE"},
        {"raw=~000A0031\\r", rdsn_h4150, 3, "EEEEEEEE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        faults(c.script);
        Buffer b = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(c.call(port, b.data()), c.result);
        EXPECT_EQ(hex(b), c.after);
    }
    for (const char* script : {"status=01", "first=#"}) {
        for (Call call : reads) {
            SCOPED_TRACE(script);
            faults(script);
            Buffer b = {0xEE, 0xEE, 0xEE, 0xEE};
            EXPECT_EQ(call(port, b.data()), 3);
            EXPECT_EQ(hex(b), "EEEEEEEE");
        }
    }
    for (const auto& [script, result] :
         {std::pair{"status=01", 3}, {"status=0A", 3}, {"first=#", 3}, {"raw=~XY00ZZQQ\\r", 3}}) {
        for (Call call : writes) {
            SCOPED_TRACE(script);
            faults(script);
            Buffer b = {0, 0, 0, 0};
            EXPECT_EQ(call(port, b.data()), result);
        }
    }
}

// The positions a short reply leaves unfilled never hold an earlier reply's characters.
TEST_F(H4150Words, ShortReplyBorrowsNothingFromTheLastOne) {
    faults("on=2 cut=11"); // "~00000805FA", then silence
    Buffer first{}, second = {0xEE, 0xEE, 0xEE, 0xEE};
    const uint16_t full = rd_h4150_block(port, 5, first.data());
    errno = 0;
    EXPECT_EQ(rd_h4150_block(port, 5, second.data()), 1); // the prefill is not hex
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(full, 0);
    EXPECT_EQ(hex(second), "EEEEEEEE"); // a reply that leaves the line out of step is not stored
}

TEST_F(H4150Words, NoReplyGivesOneAfterAboutASecond) {
    faults("silent");
    Buffer b = {0xEE, 0xEE, 0xEE, 0xEE};
    // With no character received the result is 1; the reply cut short in the test above gives 3.
    const auto ms = elapsed_ms([&] { EXPECT_EQ(rd_h4150_block(port, 5, b.data()), 1); });
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(hex(b), "EEEEEEEE");
    // One frame only, so the wait of about a second belongs to a single attempt.
    EXPECT_EQ(sent().size(), 1u);
}
