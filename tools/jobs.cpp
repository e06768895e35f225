/*
 * Builds the jobs that the command tables return. Arguments are checked and data collected first;
 * the returned closure holds copies and makes the library call once it is given a port and a
 * Report. The result goes through r.call, and when that returns false the job does no more.
 * verify() runs inside such a job, after the write has succeeded.
 */
#include "jobs.h"

#include "hex_text.h"

#include <algorithm>
#include <cstdio>

namespace kestrelctl {

std::string range(unsigned lo, unsigned hi) {
    return "from " + std::to_string(lo) + " to " + std::to_string(hi);
}

std::string em4469_blocks() {
    return range(KESTREL_EM4469_FIRST_DATA_BLOCK, KESTREL_EM4469_LAST_DATA_BLOCK);
}

PortJob read4(const char* op, ReadFn fn, const char* key, unsigned at) {
    return [=](int32_t port, Report& r) {
        if (key != nullptr) r.json.put(key, at);
        std::array<uint8_t, 4> data{};
        if (!r.call(op, fn(port, data.data()))) return;
        r.text = hex(data) + "\n";
        r.json.put("data", hex(data));
    };
}

void verify(Report& r, const char* op, const std::function<uint16_t(uint8_t*)>& read,
            std::span<const uint8_t> written, const std::string& what, unsigned first_address,
            bool addressed) {
    std::vector<uint8_t> back(written.size());
    // A failed read is then reported with (verify); it is cleared afterwards so that a later
    // failure, such as PortClose, is not marked so.
    r.where = "verify";
    if (!r.call(op, read(back.data()))) return;
    r.where.clear();
    // back has the size of written, so the two ranges can be compared to the end.
    const auto [at, _] = std::mismatch(written.begin(), written.end(), back.begin());
    const bool same = at == written.end();
    r.json.put_flag("verified", same);
    if (same) return;
    r.json.put("read_back", hex(back));
    if (addressed) {
        // With first_address 16 and the second byte different, i is 1 and the address 0x11.
        const size_t i = static_cast<size_t>(at - written.begin());
        char address[16];
        std::snprintf(address, sizeof address, "0x%02zx", first_address + i);
        r.mismatch = what + " byte " + address + " reads back " + hex(std::span(&back[i], 1)) +
                     ", not the " + hex(std::span(&written[i], 1)) + " written";
    } else {
        r.mismatch = what + " reads back " + hex(back) + ", not the " + hex(written) + " written";
    }
}

PortJob write4(const char* op, Write4 fn, std::vector<uint8_t> data, const Context& ctx,
               const char* read_op, Read4 read_back, std::string what) {
    const bool check = ctx.verify;
    return [=](int32_t port, Report& r) {
        // read_back may stay null only when ctx.verify is false.
        if (!r.call(op, fn(port, data.data())) || !check) return;
        verify(
            r, read_op, [&](uint8_t* d) { return read_back(port, d); }, data, what);
    };
}

PortJob login(Args a, const Context& ctx, const char* op, Write4 fn) {
    arity(a, 1, 1, "PASSWORD");
    return write4(op, fn, hex_bytes(a[0], "PASSWORD", 4, true), ctx);
}

PortJob plain(const char* op, uint16_t(KESTREL_CALL* fn)(int32_t), const char* text) {
    return [=](int32_t port, Report& r) {
        if (r.call(op, fn(port))) r.text = text;
    };
}

std::vector<uint8_t> data4(Args a, size_t at, const Context& ctx, bool secret) {
    // a[at] is read only without --input, so arity must have been checked with data_args first.
    return ctx.input != nullptr ? exact_input(*ctx.input, 4) : hex_bytes(a[at], "HEX8", 4, secret);
}

size_t data_args(const Context& ctx) {
    return ctx.input != nullptr ? 0 : 1;
}

} // namespace kestrelctl
