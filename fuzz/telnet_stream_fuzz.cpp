// The telnet decoder of the rfc2217 ports on any byte stream: data, option
// commands and subnegotiations must match a reference that scans the whole
// buffer at once; subnegotiations stay bounded (one that never closes is
// given up); any data escaped and decoded again comes back unchanged with no
// command in it.
#include "fuzz_support.h"
#include "telnet.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

namespace tn = kestrel::telnet;
using Bytes = std::vector<uint8_t>;

using fuzz::check;

// The three kinds of output go into separate lists, so a comparison sees the order within each
// kind but not how data and commands were interleaved.
struct Parsed {
    Bytes data;
    std::vector<Bytes> options;
    std::vector<Bytes> subnegs;
};

// Feeds one decoder a byte at a time, so its state has to carry across every split of a command. A
// sequence left unfinished at the end of the input adds nothing to the result.
Parsed decode(const uint8_t* in, size_t n) {
    Parsed p;
    tn::Decoder d;
    for (size_t i = 0; i < n; ++i) {
        uint8_t out = 0;
        switch (d.feed(in[i], &out)) {
        case tn::Event::data:
            p.data.push_back(out);
            break;
        case tn::Event::option:
            p.options.push_back({d.verb, d.option});
            break;
        case tn::Event::subneg:
            // The bound is checked before the copy, because the next line reads subneg_len bytes
            // from the decoder's own buffer.
            check(d.subneg_len <= tn::max_subneg, "subnegotiation longer than its buffer");
            p.subnegs.emplace_back(d.subneg, d.subneg + d.subneg_len);
            break;
        case tn::Event::none:
            break;
        }
    }
    return p;
}

// Written apart from the decoder: index arithmetic over the whole input.
Parsed reference(const uint8_t* in, size_t n) {
    Parsed p;
    size_t i = 0;
    while (i < n) {
        if (in[i] != 255) {
            p.data.push_back(in[i++]);
            continue;
        }
        if (i + 1 >= n) break;
        const uint8_t c = in[i + 1];
        if (c == 255) {
            p.data.push_back(255);
            i += 2;
        } else if (c >= 251) {
            if (i + 2 >= n) break;
            p.options.push_back({c, in[i + 2]});
            i += 3;
        } else if (c == 250) {
            // The bytes after IAC SB are counted; the one that passes
            // max_subneg_wire (not the byte after an IAC inside) ends the
            // subnegotiation unfinished, and is dropped.
            Bytes body;
            size_t j = i + 2;
            size_t wire = 0;
            bool ended = false, given_up = false;
            while (j < n) {
                if (++wire > tn::max_subneg_wire) {
                    given_up = true;
                    ++j;
                    break;
                }
                if (in[j] != 255) {
                    body.push_back(in[j++]);
                    continue;
                }
                if (j + 1 >= n) break;
                ++wire;
                if (in[j + 1] == 240) {
                    ended = true;
                    j += 2;
                    break;
                }
                if (in[j + 1] == 255) body.push_back(255);
                j += 2;
            }
            if (given_up) {
                i = j;
                continue;
            }
            if (!ended) break;
            if (body.size() > tn::max_subneg) body.resize(tn::max_subneg);
            p.subnegs.push_back(body);
            i = j;
        } else {
            i += 2;
        }
    }
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Parsed got = decode(data, size);
    const Parsed want = reference(data, size);
    check(got.data == want.data, "data differs from the reference");
    check(got.options == want.options, "options differ from the reference");
    check(got.subnegs == want.subnegs, "subnegotiations differ from the reference");
    check(got.data.size() <= size, "more data than bytes");

    // Room for the worst case, every byte being 255 and so doubled; the length that escape returns
    // then trims the buffer.
    Bytes escaped(2 * size);
    escaped.resize(tn::escape(data, size, escaped.data()));
    const Parsed back = decode(escaped.data(), escaped.size());
    check(back.data == Bytes(data, data + size), "escaped data does not decode back");
    check(back.options.empty() && back.subnegs.empty(), "escaped data decodes to a command");
    return 0;
}
