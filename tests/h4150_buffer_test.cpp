// write_byte, write_h4150_buffer, read_h4150_buffer: the word transactions
// they run, in order, byte for byte.
#include "reader_fixture.h"

#include <array>
#include <numeric>
#include <tuple>

namespace {

constexpr size_t area_size = 116;
using Area = std::array<uint8_t, area_size>; // user words 3..31 as one byte array

// A command frame has the reply's layout, with the command code where the
// reply has its status; the virtual reader's builder makes both.
std::string command(uint8_t code, const std::vector<uint8_t>& data) {
    return sim::build_ascii_reply(code, data);
}

std::string word_read(unsigned w) {
    return command(0x22, {static_cast<uint8_t>(w)});
}

std::string word_write(unsigned w, const Area& a) {
    const auto at = a.begin() + 4 * (w - 3);
    return command(0x21, {static_cast<uint8_t>(w), at[0], at[1], at[2], at[3]});
}

std::vector<unsigned> words(unsigned first, unsigned last) {
    std::vector<unsigned> v(last - first + 1);
    std::iota(v.begin(), v.end(), first);
    return v;
}

Area area_of(const sim::ReaderModel& m) {
    Area a;
    for (unsigned w = 3; w <= 31; ++w)
        std::copy_n(m.h4150[w].begin(), 4, a.begin() + 4 * (w - 3));
    return a;
}

const Area sample = area_of(sim::ReaderModel::sample());

// 0x80, 0x81, ...: all different, so a byte out of place shows.
Area source() {
    Area s;
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<uint8_t>(0x80 + i);
    return s;
}

struct Range {
    uint32_t start, length;
    std::vector<unsigned> reads, writes;
};

class H4150Buffer : public ReaderTest {
  protected:
    Area tag() {
        return reader.with_model([](sim::ReaderModel& m) { return area_of(m); });
    }
    void fresh_tag() {
        reader.with_model([](sim::ReaderModel& m) {
            m = sim::ReaderModel::sample();
            m.rf = true;
        });
        reader.clear_record();
    }
    void set_word(unsigned w, sim::Word v) {
        reader.with_model([&](sim::ReaderModel& m) { m.h4150[w] = v; });
    }
};

} // namespace

TEST_F(H4150Buffer, WriteByteExample) {
    // The second call takes only the low 8 bits of each argument.
    for (auto [word, index, value] : {std::tuple{5u, 2u, 0x77u}, {0x105u, 0x102u, 0x177u}}) {
        SCOPED_TRACE(word);
        fresh_tag();
        set_word(5, {0x11, 0x22, 0x33, 0x44});
        EXPECT_EQ(write_byte(port, word, index, value), 0);
        EXPECT_EQ(sent(), (std::vector{frame("~002202058B"), frame("~00210A051122774435")}));
        EXPECT_EQ(reader.with_model([](sim::ReaderModel& m) { return m.h4150[5]; }),
                  (sim::Word{0x11, 0x22, 0x77, 0x44}));
    }
    fresh_tag();
    EXPECT_EQ(write_byte(port, 3, 0, 0xAB), 0);
    Area want = sample;
    want[0] = 0xAB;
    EXPECT_EQ(sent(), (std::vector{word_read(3), word_write(3, want)}));
    EXPECT_EQ(tag(), want);
}

TEST_F(H4150Buffer, WriteByteRefusesAndFails) {
    for (auto [word, index] : {std::pair{2u, 0u}, {32u, 0u}, {5u, 4u}, {0x102u, 0u}, {5u, 0x104u}})
        EXPECT_EQ(write_byte(port, word, index, 0), 1) << word << " " << index;
    EXPECT_EQ(reader.received(), "");

    faults("on=1 data=1234ZZ"); // the read's data is not hex: no write
    EXPECT_EQ(write_byte(port, 5, 0, 0), 1);
    faults("on=1 status=01"); // the read is refused: no write
    EXPECT_EQ(write_byte(port, 5, 0, 0), 1);
    faults("on=2 status=01"); // the write is refused
    EXPECT_EQ(write_byte(port, 5, 0, 0), 1);
    EXPECT_EQ(sent(), (std::vector{word_read(5), word_read(5), word_read(5),
                                   frame("~00210A0500FA45C561")}));
}

TEST_F(H4150Buffer, WriteByteWithoutReplyGivesOneAfterAboutASecond) {
    faults("silent");
    const auto ms = elapsed_ms([&] { EXPECT_EQ(write_byte(port, 5, 0, 0), 1); });
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(sent(), std::vector{word_read(5)});
}

TEST_F(H4150Buffer, WriteRangesReadAndWriteTheirWords) {
    const Range cases[] = {
        {5, 6, {4, 5}, {4, 5}},
        {2, 7, {3, 5}, {3, 4, 5}},
        {8, 8, {}, {5, 6}},
        {0, 4, {}, {3}},
        {0, 116, {}, words(3, 31)},
        {3, 113, {3}, words(3, 31)},
        {115, 1, {31}, {31}},
        {1, 2, {3, 3}, {3}},
        {6, 0, {4, 4}, {4}}, // written back with its own bytes
        {8, 0, {}, {}},
        {100, 16, {}, {28, 29, 30, 31}},
        {1, 114, {3, 31}, words(3, 31)}, // the longest sequence: 31 transactions
        {0x10004, 0x10004, {}, {4}},     // low 16 bits: start 4, length 4
    };
    const Area src = source();
    for (const Range& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ", " + std::to_string(c.length));
        fresh_tag();
        EXPECT_EQ(write_h4150_buffer(port, c.start, c.length, src.data()), 0);
        Area want = sample;
        std::copy_n(src.begin(), c.length & 0xFFFF, want.begin() + (c.start & 0xFFFF));
        std::vector<std::string> frames;
        for (unsigned w : c.reads)
            frames.push_back(word_read(w));
        for (unsigned w : c.writes)
            frames.push_back(word_write(w, want));
        EXPECT_EQ(sent(), frames);
        EXPECT_EQ(tag(), want); // bytes outside the range keep the tag's values
    }
}

TEST_F(H4150Buffer, ReadRangesReadEachWordOnce) {
    const Range cases[] = {
        {0, 116, words(3, 31), {}},
        {0, 4, {3}, {}},
        {0, 1, {3}, {}},
        {4, 1, {4}, {}},
        {2, 3, {3, 4}, {}},
        {3, 2, {3, 4}, {}},
        {1, 5, {3, 4}, {}},
        {5, 6, {4, 5}, {}},
        {1, 113, words(3, 31), {}},
        {112, 4, {31}, {}},
        {115, 1, {31}, {}},
        {0x10004, 0x10001, {4}, {}},
    };
    for (const Range& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ", " + std::to_string(c.length));
        reader.clear_record();
        std::array<uint8_t, area_size + 4> dst;
        dst.fill(0xEE);
        EXPECT_EQ(read_h4150_buffer(port, c.start, c.length, dst.data()), 0);
        std::vector<std::string> frames;
        for (unsigned w : c.reads)
            frames.push_back(word_read(w));
        EXPECT_EQ(sent(), frames);
        const size_t start = c.start & 0xFFFF, length = c.length & 0xFFFF;
        auto want = dst;
        want.fill(0xEE);
        std::copy_n(sample.begin() + static_cast<long>(start), length, want.begin());
        EXPECT_EQ(dst, want); // the range, and nothing past it
    }
}

// The range test comes first, then the pointer and the zero length. None of
// these needs a transaction.
TEST_F(H4150Buffer, RefusedAndEmptyRangesSendNothing) {
    const Area src = source();
    Area dst;
    dst.fill(0xEE);
    const struct {
        uint32_t start, length;
        bool null;
        uint16_t write, read;
    } cases[] = {
        {100, 17, false, 1, 1},   {116, 1, false, 1, 1},     {0, 117, false, 1, 1},
        {0xFFFF, 1, false, 1, 1}, // no wrap-around of the sum
        {1, 0xFFFF, false, 1, 1}, {100, 17, true, 1, 1},     {0, 4, true, 2, 2},
        {116, 0, true, 2, 2},     {0, 0x10000, false, 0, 2}, // length 0 (a write of nothing)
        {116, 0, false, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ", " + std::to_string(c.length) +
                     (c.null ? " null" : ""));
        EXPECT_EQ(write_h4150_buffer(port, c.start, c.length, c.null ? nullptr : src.data()),
                  c.write);
        EXPECT_EQ(read_h4150_buffer(port, c.start, c.length, c.null ? nullptr : dst.data()),
                  c.read);
    }
    EXPECT_EQ(reader.received(), "");
    for (uint8_t b : dst)
        ASSERT_EQ(b, 0xEE);
}

// Each failure is reported by its stage: 2 reading the partly covered words,
// 3 writing; the transactions after the failing one are not run.
TEST_F(H4150Buffer, WriteFailuresStopAtTheirStage) {
    const struct {
        Range range; // the frames expected before the failure
        const char* script;
        uint16_t result;
    } cases[] = {
        {{5, 6, {4}, {}}, "on=1 status=01", 2},
        {{5, 6, {4, 5}, {}}, "on=2 first=#", 2},
        {{5, 6, {4}, {}}, "on=1 data=0011ZZ", 2},
        {{4, 6, {5}, {}}, "on=1 status=0A", 2},     // even when the first word needed no read
        {{4, 12, {}, {4, 5}}, "on=2 status=01", 3}, // word 6 is not sent
        {{2, 7, {3, 5}, {3}}, "on=3 status=01", 3},
    };
    const Area src = source();
    for (const auto& c : cases) {
        const Range& r = c.range;
        SCOPED_TRACE(std::string(c.script) + " at " + std::to_string(r.start));
        fresh_tag();
        faults(c.script);
        EXPECT_EQ(write_h4150_buffer(port, r.start, r.length, src.data()), c.result);
        Area want = sample;
        std::copy_n(src.begin(), r.length, want.begin() + r.start);
        std::vector<std::string> frames;
        for (unsigned w : r.reads)
            frames.push_back(word_read(w));
        for (unsigned w : r.writes)
            frames.push_back(word_write(w, want));
        EXPECT_EQ(sent(), frames);
        if (c.result == 2) {
            EXPECT_EQ(tag(), sample); // nothing written
        }
    }
}

TEST_F(H4150Buffer, FailedReadLeavesTheDestinationUntouched) {
    const struct {
        const char* script;
        unsigned last; // the word whose read fails
    } cases[] = {{"on=3 status=01", 5}, {"on=3 data=0011ZZ", 5}, {"on=1 first=#", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        reader.clear_record();
        faults(c.script);
        std::array<uint8_t, 16> dst;
        dst.fill(0xEE);
        EXPECT_EQ(read_h4150_buffer(port, 0, 16, dst.data()), 3);
        std::vector<std::string> frames;
        for (unsigned w : words(3, c.last))
            frames.push_back(word_read(w));
        EXPECT_EQ(sent(), frames);
        for (uint8_t b : dst)
            EXPECT_EQ(b, 0xEE);
    }
}

TEST_F(H4150Buffer, WholeUserAreaRoundTrip) {
    Area src;
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = static_cast<uint8_t>(i * 37 + 11);
    ASSERT_EQ(write_h4150_buffer(port, 0, area_size, src.data()), 0);
    EXPECT_EQ(tag(), src);
    Area back{};
    ASSERT_EQ(read_h4150_buffer(port, 0, area_size, back.data()), 0);
    EXPECT_EQ(back, src);
    EXPECT_EQ(sent().size(), 58u); // 29 writes, 29 reads
}
