// The virtual reader's binary side on any byte stream: framing by the LEN
// byte, parsing, the model's answer, and the reply, which must parse back.
#include "binary_protocol.h"
#include "fuzz_support.h"
#include "reader_model.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

using fuzz::check;

// Input: one byte whose low bit sets the RF field, then the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    sim::ReaderModel model = sim::ReaderModel::sample();
    model.rf = data[0] & 1;

    (void)sim::parse_binary(std::span(data + 1, size - 1));

    sim::BinaryFramer framer;
    for (size_t i = 1; i < size; ++i) {
        const auto frame = framer.feed(data[i]);
        if (!frame) continue;
        check(frame->size() >= 5 && (*frame)[0] == 0x02, "a frame starts with STX, LEN >= 3");
        check(frame->size() == size_t{(*frame)[1]} + 2, "a frame is as long as LEN says");
        const auto cmd = sim::parse_binary(*frame);
        check(cmd.has_value(), "every frame the framer passes parses");
        check(cmd->data.size() + 5 == frame->size(), "the data is the rest");

        const sim::Reply r = model.binary(*cmd);
        check(r.data.size() <= 4, "no reply carries more than 4 bytes");
        const auto reply = sim::build_binary_reply(r.status, r.data);
        const auto back = sim::parse_binary(reply);
        check(back && back->bcc_ok && back->etx_ok, "the reply parses as a frame");
        check(back->cmd == r.status && back->data == r.data, "the reply carries its fields");
    }
    return 0;
}
