// Every single-transaction operation's result table, pinned: each kind of
// reply against each operation, in the classic order of examination ("~",
// status, data), then the whole frame, which only turns a success into 3.
#include "reader_fixture.h"

#include <functional>

namespace {

// How an operation reports: whether it reads data, and whether a status
// other than "00" is its result or 3.
enum Kind { plain, plain_data, status_data, status_eeprom, status_plain };

struct Operation {
    const char* name;
    Kind kind;
    std::function<uint16_t(int32_t)> call;
};

uint8_t buffer[8];
const uint8_t four[4] = {0x7C, 0x2E, 0x9B, 0x41};

const Operation operations[] = {
    {"PowerOn", plain, [](int32_t p) { return PowerOn(p); }},
    {"PowerOff", plain, [](int32_t p) { return PowerOff(p); }},
    {"get_status", plain, [](int32_t p) { return get_status(p); }},
    {"dv_beep", plain, [](int32_t p) { return dv_beep(p, 1); }},
    {"csc_h4150", plain, [](int32_t p) { return csc_h4150(p, four); }},
    {"write_h4150_password", plain, [](int32_t p) { return write_h4150_password(p, four, four); }},
    {"write_h4150_block", plain, [](int32_t p) { return write_h4150_block(p, 5, four); }},
    {"write_h4150_ptword", plain, [](int32_t p) { return write_h4150_ptword(p, four); }},
    {"write_h4150_ctword", plain, [](int32_t p) { return write_h4150_ctword(p, four); }},
    {"Em4469_Login", plain, [](int32_t p) { return Em4469_Login(p, four); }},
    {"Em4469_WriteBlock", plain, [](int32_t p) { return Em4469_WriteBlock(p, 5, four); }},
    {"rdsn_h4150", plain_data, [](int32_t p) { return rdsn_h4150(p, buffer); }},
    {"rdid_h4150", plain_data, [](int32_t p) { return rdid_h4150(p, buffer); }},
    {"rdpw_h4150", plain_data, [](int32_t p) { return rdpw_h4150(p, buffer); }},
    {"rdcw_h4150", plain_data, [](int32_t p) { return rdcw_h4150(p, buffer); }},
    {"read_h4100", plain_data, [](int32_t p) { return read_h4100(p, buffer); }},
    {"Em4469_ReadBlock", plain_data, [](int32_t p) { return Em4469_ReadBlock(p, 5, buffer); }},
    {"rd_h4150_block", status_data, [](int32_t p) { return rd_h4150_block(p, 5, buffer); }},
    {"read_eep_buffer", status_eeprom,
     [](int32_t p) { return read_eep_buffer(p, 2, 0, 4, buffer); }},
    {"write_eep_buffer", status_plain,
     [](int32_t p) { return write_eep_buffer(p, 2, 0, 4, four); }},
};

// A reply, and the result for each kind. Whole replies are written out, so
// that no tag's rule decides.
struct Reply {
    const char* what;
    const char* script;
    int result[5]; // plain, plain_data, status_data, status_eeprom, status_plain
};

const Reply replies[] = {
    {"whole, four bytes", "raw=~0000081234ABCDFC\\r", {3, 0, 0, 0, 3}},
    {"not \"~\" first", "first=#", {3, 3, 3, 3, 3}},
    {"not \"~\", status 05", "first=# status=05", {3, 3, 3, 3, 3}},
    {"status 01", "status=01", {3, 3, 1, 1, 1}},
    {"status 0A", "status=0A", {3, 3, 10, 10, 10}},
    {"status FF", "status=FF", {3, 3, 255, 255, 255}},
    {"status not hex", "status=XY", {3, 3, 3, 3, 3}},
    {"status only, 00", "raw=~00000020\\r", {0, 1, 1, 1, 0}},
    {"status only, 05", "raw=~00050025\\r", {3, 3, 5, 5, 5}},
    {"cut after five", "raw=~0000", {3, 1, 1, 1, 3}},
    {"cut after one", "raw=~", {3, 3, 3, 3, 3}},
    {"data not hex", "raw=~00000812G4ABCDFC\\r", {3, 1, 1, 1, 3}},
    {"checksum of a data reply", "raw=~0000081234ABCDFD\\r", {3, 3, 3, 3, 3}},
    {"checksum of a status reply", "raw=~00000021\\r", {3, 1, 1, 1, 3}},
    {"no final CR", "raw=~00000020\\n", {3, 1, 1, 1, 3}},
};

class ResultTable : public ReaderTest {};

TEST_F(ResultTable, EveryOperationAgainstEveryKindOfReply) {
    for (const Operation& op : operations) {
        for (const Reply& r : replies) {
            const int want = r.result[op.kind];
            SCOPED_TRACE(std::string(op.name) + ", " + r.what);
            faults(r.script);
            EXPECT_EQ(op.call(port), want);
        }
    }
}

} // namespace
