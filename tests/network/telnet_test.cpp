// The telnet codec of the rfc2217 ports: escaping, the answers we owe, and
// decoding a stream with commands in the middle of its data.
#include "telnet.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tn = kestrel::telnet;
using Bytes = std::vector<uint8_t>;

namespace {

// Checks the telnet codec in both directions: bytes and commands built for the wire are compared
// exactly, and received streams are run through a Decoder. A Decoded sorts the decoder's events
// into data, option requests and subnegotiations, each in order of arrival, and keeps whether the
// decoder ended between commands. Nothing here opens a connection.
struct Decoded {
    Bytes data;
    std::vector<Bytes> options; // verb, option
    std::vector<Bytes> subnegs;
    bool idle = true;
};

// Feeds one byte at a time to a new decoder, so no state carries over between calls. The option
// and subnegotiation are copied at their event, before the next byte can change the decoder's
// fields.
Decoded decode(const Bytes& wire) {
    Decoded d;
    tn::Decoder decoder;
    for (uint8_t b : wire) {
        uint8_t out = 0;
        switch (decoder.feed(b, &out)) {
        case tn::Event::data:
            d.data.push_back(out);
            break;
        case tn::Event::option:
            d.options.push_back({decoder.verb, decoder.option});
            break;
        case tn::Event::subneg:
            d.subnegs.emplace_back(decoder.subneg, decoder.subneg + decoder.subneg_len);
            break;
        case tn::Event::none:
            break;
        }
    }
    d.idle = decoder.idle();
    return d;
}

} // namespace

TEST(Telnet, EscapeDoublesIacOnly) {
    const Bytes in = {0x7E, 0xFF, 0xF0, 0xFE, 0xFF, 0xFF, 0x0D};
    // Twice the input is the worst case, when every byte is 255. Here three of seven are, so ten
    // remain.
    Bytes out(in.size() * 2);
    out.resize(tn::escape(in.data(), in.size(), out.data()));
    EXPECT_EQ(out, (Bytes{0x7E, 0xFF, 0xFF, 0xF0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x0D}));
}

TEST(Telnet, ComPortCommandsAsOnTheWire) {
    Bytes out(32);
    // The rate goes highest byte first: 115200 is 0x0001C200.
    const uint8_t rate[4] = {0x00, 0x01, 0xC2, 0x00}; // 115200
    out.resize(tn::com_port_command(tn::cpo_set_baudrate, rate, 4, out.data()));
    EXPECT_EQ(out, (Bytes{255, 250, 44, 1, 0x00, 0x01, 0xC2, 0x00, 255, 240}));
    // The buffer was cut to the ten bytes of the first command and must grow again before the
    // next, which needs eleven.
    out.resize(32);
    const uint8_t odd[4] = {0x00, 0x00, 0x00, 0xFF}; // 255 baud: the IAC is doubled
    out.resize(tn::com_port_command(tn::cpo_set_baudrate, odd, 4, out.data()));
    EXPECT_EQ(out, (Bytes{255, 250, 44, 1, 0, 0, 0, 255, 255, 255, 240}));
}

TEST(Telnet, RefusesOnlyWhatWeDidNotOffer) {
    // WILL is refused with DONT and DO with WONT. The COM port option is accepted only as a DO:
    // the same option offered by the peer with WILL is refused.
    const struct {
        uint8_t verb, option;
        Bytes answer;
    } cases[] = {
        {tn::will, tn::opt_binary, {}},
        {tn::will, tn::opt_sga, {}},
        {tn::will, 1, {255, tn::dont, 1}}, // ECHO, as ser2net offers it
        {tn::will, tn::opt_com_port, {255, tn::dont, 44}},
        {tn::do_, tn::opt_binary, {}},
        {tn::do_, tn::opt_sga, {}},
        {tn::do_, tn::opt_com_port, {}},
        {tn::do_, 24, {255, tn::wont, 24}}, // terminal type
        {tn::wont, 1, {}},                  // refusals are never answered
        {tn::dont, 1, {}},
        {tn::wont, tn::opt_binary, {}},
        {tn::dont, tn::opt_com_port, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.verb) + " " + std::to_string(c.option));
        uint8_t out[3] = {};
        const size_t n = tn::answer(c.verb, c.option, out);
        EXPECT_EQ(Bytes(out, out + n), c.answer);
    }
}

TEST(Telnet, CommandsInTheMiddleOfDataAreTakenOut) {
    // "~00" IAC IAC, a purge answer, "0" 0xF0..0xFE as data, DO ECHO, NOP, the
    // end of a reply.
    const Bytes wire = {'~', '0',  '0',  255,  255,  255,  250, 44,  112, 1,   255, 240,
                        '0', 0xF0, 0xF1, 0xFA, 0xFB, 0xFE, 255, 253, 1,   255, 241, '\r'};
    // 240 to 254 are commands only after a 255, so the bare 0xF0 stays data. The doubled 255 gives
    // one data byte, and 255 241 leaves no trace.
    const Decoded d = decode(wire);
    EXPECT_EQ(d.data, (Bytes{'~', '0', '0', 255, '0', 0xF0, 0xF1, 0xFA, 0xFB, 0xFE, '\r'}));
    EXPECT_EQ(d.options, (std::vector<Bytes>{{253, 1}}));
    EXPECT_EQ(d.subnegs, (std::vector<Bytes>{{44, 112, 1}}));
    EXPECT_TRUE(d.idle);
}

TEST(Telnet, SubnegotiationValuesAreUnescapedAndBounded) {
    // Five 255s stand before the 240: four make two value bytes, and the fifth begins the end
    // mark.
    Bytes wire = {255, 250, 44, 101, 0, 0, 255, 255, 255, 255, 255, 240, 'x'};
    Decoded d = decode(wire);
    EXPECT_EQ(d.subnegs, (std::vector<Bytes>{{44, 101, 0, 0, 255, 255}}));
    EXPECT_EQ(d.data, Bytes{'x'});

    // Of 100 value bytes only the first max_subneg are kept. The end mark must still be found
    // after the excess, or the y would be swallowed.
    wire = {255, 250};
    wire.insert(wire.end(), 100, 7);
    wire.insert(wire.end(), {255, 240, 'y'});
    d = decode(wire);
    ASSERT_EQ(d.subnegs.size(), 1u);
    EXPECT_EQ(d.subnegs[0], Bytes(tn::max_subneg, 7));
    EXPECT_EQ(d.data, Bytes{'y'});
}

TEST(Telnet, ACommandCutAtTheEndLeavesTheDecoderBusy) {
    // The cuts fall after a lone 255, after a verb without its option, after a 255 inside a
    // subnegotiation, and just after one opens.
    for (const Bytes& cut :
         {Bytes{'a', 255}, Bytes{255, 253}, Bytes{255, 250, 44, 112, 1, 255}, Bytes{255, 250}}) {
        EXPECT_FALSE(decode(cut).idle);
    }
}

// An IAC SB that never closes would swallow every later reply: it is given
// up after max_subneg_wire bytes, escaped IACs counted, and data follows.
TEST(Telnet, ASubnegotiationThatNeverClosesIsGivenUp) {
    for (const uint8_t filler : {uint8_t{7}, uint8_t{255}}) {
        SCOPED_TRACE(int(filler));
        Bytes wire = {255, 250, 44, 107};
        const size_t per = filler == 255 ? 2 : 1; // an IAC inside is doubled
        while (wire.size() - 2 < tn::max_subneg_wire)
            wire.insert(wire.end(), per, filler);
        EXPECT_FALSE(decode(wire).idle);
        wire.push_back(7); // one past the bound
        wire.insert(wire.end(), {'~', '0'});
        const Decoded d = decode(wire);
        EXPECT_TRUE(d.idle);
        EXPECT_TRUE(d.subnegs.empty());
        EXPECT_EQ(d.data, (Bytes{'~', '0'}));
    }
}
