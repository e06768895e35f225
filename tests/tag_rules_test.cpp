// The virtual reader's tags keep the rules that such tags have, seen through
// the library's exports: a wrong password, a missing login and a field switched
// off all fail; the right sequence works.
#include "reader_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// One library call and the exact result it must give. The port is passed in when the step runs, so
// the steps themselves can be built as plain tables. The text in what only labels a failure.
struct Step {
    const char* what;
    std::function<uint16_t(int32_t)> call;
    uint16_t result;
};

// Steps run in order against one tag state, so each expected result depends on the steps before
// it. Swapping two steps usually changes what the later ones must return.
struct Scenario {
    const char* name;
    std::function<void(sim::ReaderModel&)> setup; // may be empty
    std::vector<Step> steps;
};

// Most significant byte first, so a value reads in the tables as it lies in the buffer: 0x11223344
// becomes 11 22 33 44.
Buffer bytes(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The steps a scenario is written in.
Step em_login(uint32_t password, uint16_t result) {
    // Captures are by value because the step outlives this function. The temporary from bytes()
    // lasts until the library call returns, so its pointer stays good for that long.
    return {"Em4469_Login", [=](int32_t p) { return Em4469_Login(p, bytes(password).data()); },
            result};
}
Step em_write(uint32_t block, uint32_t value, uint16_t result) {
    return {"Em4469_WriteBlock",
            [=](int32_t p) { return Em4469_WriteBlock(p, block, bytes(value).data()); }, result};
}
Step em_read(uint32_t block, uint32_t expected) {
    return {"Em4469_ReadBlock",
            [=](int32_t p) -> uint16_t {
                Buffer b{};
                const uint16_t r = Em4469_ReadBlock(p, block, b.data());
                // 999 marks a read that succeeded with the wrong data. Since the step expects 0,
                // both a failed read and wrong contents fail it, and the reported number tells
                // them apart.
                return r != 0 ? r : b == bytes(expected) ? 0 : 999;
            },
            0};
}
Step csc(uint32_t password, uint16_t result) {
    return {"csc_h4150", [=](int32_t p) { return csc_h4150(p, bytes(password).data()); }, result};
}
// The current password goes first and the new one second. A wrong current password must leave the
// old one in force.
Step change_password(uint32_t current, uint32_t next, uint16_t result) {
    return {"write_h4150_password",
            [=](int32_t p) {
                return write_h4150_password(p, bytes(current).data(), bytes(next).data());
            },
            result};
}
Step ptword(uint32_t value, uint16_t result) {
    return {"write_h4150_ptword",
            [=](int32_t p) { return write_h4150_ptword(p, bytes(value).data()); }, result};
}
// Only the result is checked here; the four bytes read are dropped.
Step h_read(uint32_t word, uint16_t result) {
    return {"rd_h4150_block",
            [=](int32_t p) {
                Buffer b{};
                return rd_h4150_block(p, word, b.data());
            },
            result};
}
Step h_write(uint32_t word, uint16_t result) {
    return {"write_h4150_block",
            [=](int32_t p) { return write_h4150_block(p, word, bytes(0x11223344).data()); },
            result};
}
Step h_buffer(uint32_t start, uint32_t length, uint16_t result) {
    return {"read_h4150_buffer",
            [=](int32_t p) {
                // 116 bytes is 29 words of 4, words 3 to 31, as byte 0 is the first byte of word
                // 3. A step must not ask for more than this.
                uint8_t b[116];
                return read_h4150_buffer(p, start, length, b);
            },
            result};
}
const Step field_off = {"PowerOff", PowerOff, 0};
const Step field_on = {"PowerOn", PowerOn, 0};
const Step status = {"get_status", get_status, 0};

constexpr uint32_t em_password = 0x7C2E9B41; // the sample tag's
// The same protection shows as 7 from rd_h4150_block but as 3 from the write and buffer calls, so
// the steps below expect different numbers for one cause.
constexpr uint8_t login_needed = 7;          // the reader's status, as rd_h4150_block gives it
// Words 5..8 protected for reads and writes: last and first write-protected
// word, then last and first read-protected word.
constexpr uint32_t protect_5_to_8 = 0x08050805;

class TagRules : public ReaderTest {
  protected:
    // Every scenario starts from a fresh sample tag, while the port stays open across all of them.
    void run(const std::vector<Scenario>& scenarios) {
        for (const Scenario& s : scenarios) {
            reader.with_model([&](sim::ReaderModel& m) {
                // Replacing the whole model drops logins, changed passwords and protection left by
                // the scenario before. The field is then switched on directly, and setup comes
                // last so that its changes survive the reset.
                m = sim::ReaderModel::sample();
                m.rf = true;
                if (s.setup) s.setup(m);
            });
            for (size_t i = 0; i < s.steps.size(); ++i) {
                SCOPED_TRACE(std::string(s.name) + ", step " + std::to_string(i + 1) + ": " +
                             s.steps[i].what);
                // EXPECT rather than ASSERT lets the remaining steps run after a mismatch, so one
                // early failure can bring others after it; the first one traced is the one to look
                // at.
                EXPECT_EQ(s.steps[i].call(port), s.steps[i].result);
            }
        }
    }
};

} // namespace

// Block 2 holds the password: after 0x11223344 is written there, the old password gives 3 and the
// new one logs in. The failed login also ends the login already held, which is why the write right
// after it is refused.
TEST_F(TagRules, Em4469) {
    run({
        {"a wrong password is refused and leaves the tag locked",
         {},
         {em_login(em_password, 0), em_write(2, 0x11223344, 0), em_login(em_password, 3),
          em_write(2, 0x55667788, 3), em_login(0x11223344, 0), em_write(2, em_password, 0)}},
        {"the password block needs a login", {}, {em_write(2, 0x11223344, 3)}},
        {"a protected block needs a login; others do not",
         [](sim::ReaderModel& m) {
             // 0x40 is 1 << 6, so block 6 alone is protected and block 5 stays writable. Reading
             // block 6 needs no login, and the read after the refused write shows its contents
             // unchanged.
             m.em4469[3] = {0, 0, 0x00, 0x40};
         }, // block 6
         {em_write(6, 0x11223344, 3), em_write(5, 0x11223344, 0), em_read(6, 0x446906F6),
          em_login(em_password, 0), em_write(6, 0x11223344, 0), em_read(6, 0x11223344)}},
        {"switching the field off ends the login",
         {},
         {em_login(em_password, 0), field_off, field_on, em_write(2, 0x11223344, 3)}},
        {"get_status switches the field off too",
         {},
         {em_login(em_password, 0), status, field_on, em_write(2, 0x11223344, 3)}},
        {"the right sequence changes the password",
         {},
         {em_login(em_password, 0), em_write(2, 0x11223344, 0), field_off, field_on,
          em_login(em_password, 3), em_login(0x11223344, 0)}},
    });
}

// The range is inclusive, so words 4 and 9 are tried next to 5 and 8. In bytes, 0 to 7 are words 3
// and 4, so length 8 passes, while length 9 touches word 5 and fails. The sample's password is 0.
// Value 0x01010000 write-protects word 1, the protection word itself, so the next ptword is
// refused until csc succeeds.
TEST_F(TagRules, H4150) {
    run({
        {"protected words refuse reads and writes; the rest do not",
         {},
         {h_read(5, 0), ptword(protect_5_to_8, 0), h_read(5, login_needed), h_read(8, login_needed),
          h_read(4, 0), h_read(9, 0), h_write(6, 3), h_write(9, 0), h_buffer(0, 8, 0),
          h_buffer(0, 9, 3)}},
        {"a wrong password leaves them protected",
         {},
         {ptword(protect_5_to_8, 0), csc(0x11111111, 3), h_read(5, login_needed), h_write(6, 3)}},
        {"the right password opens them",
         {},
         {ptword(protect_5_to_8, 0), csc(0, 0), h_read(5, 0), h_write(6, 0), h_buffer(0, 116, 0)}},
        {"a wrong password after the right one ends the login",
         {},
         {ptword(protect_5_to_8, 0), csc(0, 0), csc(0x11111111, 3), h_read(5, login_needed)}},
        {"switching the field off ends the login",
         {},
         {ptword(protect_5_to_8, 0), csc(0, 0), field_off, field_on, h_read(5, login_needed)}},
        {"the protection word can protect itself",
         {},
         {ptword(0x01010000, 0), ptword(0, 3), csc(0, 0), ptword(0, 0)}},
        {"changing the password needs the current one",
         {},
         {change_password(0x11111111, 0x22222222, 3), change_password(0, 0x22222222, 0),
          ptword(protect_5_to_8, 0), csc(0, 3), h_read(5, login_needed), csc(0x22222222, 0),
          h_read(5, 0)}},
    });
}

// A tag that leaves the field takes its login with it; a tag that is not
// there does not answer.
TEST_F(TagRules, TagsThatLeave) {
    run({
        {"an EM4469 tag swapped for another",
         {},
         {em_login(em_password, 0),
          {"the tag leaves and a new one comes",
           [this](int32_t) {
               // The new tag has the same password as the old one, so the refused write that
               // follows can only come from the lost login. The step makes no library call and
               // returns 0 itself.
               reader.with_model([](sim::ReaderModel& m) { m.place_em4469(bytes(em_password)); });
               return uint16_t{0};
           },
           0},
          em_write(2, 0x11223344, 3),
          {"read_h4100",
           [](int32_t p) {
               // The swapped-in tag is not of the kind this call reads, so 3 is expected. The
               // h_read after it expects 1, the result of a call that got no reply, and not 7,
               // which a protected word would give.
               Buffer b{};
               return read_h4100(p, b.data());
           },
           3},
          h_read(5, 1)}},
    });
}
