/*
 * Cuts the incoming bytes into ASCII frames, decodes them and builds replies in the same layout.
 * Bytes enter the framer one at a time, and a finished frame then goes to the parser. The only
 * state kept between calls is the framer's unfinished frame. A wrong length or checksum does not
 * reject a frame but sets a flag, so the caller can choose the answer.
 */
#include "ascii_protocol.h"

#include "hex_digit.h"

namespace sim {
namespace {

constexpr size_t longest_frame = 512;

std::optional<uint8_t> byte_at(std::string_view s, size_t pos) {
    if (pos + 2 > s.size()) return std::nullopt;
    const int hi = hex_digit(s[pos]), lo = hex_digit(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<uint8_t>(hi * 16 + lo);
}

// Adds the characters as sent, not the decoded bytes, modulo 256. Callers start at 1, so the "~"
// is not counted.
uint8_t checksum(std::string_view s, size_t from, size_t to) {
    unsigned sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<uint8_t>(s[i]);
    return static_cast<uint8_t>(sum);
}

} // namespace

std::string hex(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<std::string> AsciiFramer::feed(uint8_t b) {
    if (b == '~') pending_.clear(); // a reader's parser starts again at every "~"
    if (pending_.empty() && b != '~') return std::nullopt;
    pending_ += static_cast<char>(b);
    if (b == '\r') {
        std::string frame;
        frame.swap(pending_);
        return frame;
    }
    // Without a CR the buffer would grow for ever; once cleared, bytes are dropped until the next
    // "~".
    if (pending_.size() > longest_frame) pending_.clear();
    return std::nullopt;
}

std::optional<AsciiCommand> parse_ascii(std::string_view f) {
    // "~" 00 code len data cks CR: at least 10 characters.
    if (f.size() < 10 || f[0] != '~' || f.back() != '\r') return std::nullopt;
    const size_t data_chars = f.size() - 10;
    if (data_chars % 2 != 0) return std::nullopt;
    const auto length = byte_at(f, 5);
    const auto sum = byte_at(f, f.size() - 3);
    if (!length || !sum) return std::nullopt;

    AsciiCommand cmd;
    cmd.code = std::string(f.substr(3, 2));
    for (size_t i = 0; i < data_chars; i += 2) {
        const auto b = byte_at(f, 7 + i);
        if (!b) return std::nullopt;
        cmd.data.push_back(*b);
    }
    // The length field counts hex characters, not bytes: four data bytes are announced as 08.
    cmd.length_ok = *length == data_chars;
    cmd.checksum_ok = *sum == checksum(f, 1, f.size() - 3);
    return cmd;
}

std::string build_ascii_reply(uint8_t status, std::span<const uint8_t> data) {
    const uint8_t st[1] = {status};
    // One byte holds the doubled count for at most 127 data bytes (254 characters).
    const uint8_t len[1] = {static_cast<uint8_t>(2 * data.size())};
    std::string r = "~00" + hex(st) + hex(len) + hex(data);
    const uint8_t sum[1] = {checksum(r, 1, r.size())};
    return r + hex(sum) + "\r";
}

} // namespace sim
