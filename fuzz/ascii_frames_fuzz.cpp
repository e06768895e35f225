// The virtual reader's ASCII side on any byte stream: framing, parsing, the
// model's answer, and the reply it builds, which must parse back whole.
#include "ascii_protocol.h"
#include "fuzz_support.h"
#include "reader_model.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using fuzz::check;

// Input: one byte whose low bit sets the RF field, then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    sim::ReaderModel model = sim::ReaderModel::sample();
    model.rf = data[0] & 1;

    // The parser must cope with any text, not only with what the framer passes.
    (void)sim::parse_ascii(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

    sim::AsciiFramer framer;
    for (size_t i = 1; i < size; ++i) {
        const auto frame = framer.feed(data[i]);
        if (!frame) continue;
        check(frame->size() >= 1 && frame->front() == '~' && frame->back() == '\r',
              "a frame runs from \"~\" to CR");
        check(frame->size() <= 513, "a frame is at most 512 characters and CR");
        const auto cmd = sim::parse_ascii(*frame);
        if (!cmd) continue;
        check(cmd->code.size() == 2, "the code field has two characters");
        check(cmd->data.size() * 2 + 10 == frame->size(), "the data field is the rest");

        const sim::Reply r = model.ascii(*cmd);
        check(r.data.size() <= 8, "no reply carries more than 8 bytes");
        const std::string reply = sim::build_ascii_reply(r.status, r.data);
        check(reply.size() == 10 + 2 * r.data.size(), "reply length");
        const auto back = sim::parse_ascii(reply);
        check(back && back->checksum_ok && back->length_ok, "the reply parses as a frame");
        const uint8_t st[1] = {r.status};
        check(back->code == sim::hex(st) && back->data == r.data, "the reply carries its fields");
    }
    return 0;
}
