// The 116 bytes of H4150 user words 3..31 as one byte array, built on word
// reads and writes (read, merge, write for partly covered words).
#include "h4150_words.h"
#include "kestrel.h"
#include "transaction.h"
#include "whole_call.h"

#include <string.h>

using namespace kestrel;

namespace {

// Four bytes to a word, counted from word 3: address 5 is in word 3 + 5 / 4 = 4.
uint8_t word_of(uint32_t address) {
    return static_cast<uint8_t>(first_user_word + address / 4);
}

// The inverse of word_of for a word's first byte: word 4 starts at image + 4.
uint8_t* image_word(uint8_t* image, uint8_t word) {
    return image + 4 * (word - first_user_word);
}

} // namespace

extern "C" uint16_t KESTREL_CALL write_byte(int32_t port, uint32_t word, uint32_t index,
                                            uint32_t value) {
    const uint8_t w = static_cast<uint8_t>(word);
    const uint8_t i = static_cast<uint8_t>(index);
    if (!h4150_readable(w) || i > 3) return refuse_argument(1);
    const WholeCall whole(port);
    if (!whole.began()) return 1;

    uint8_t data[4];
    if (rd_h4150_block(port, w, data) != 0) return 1;
    data[i] = static_cast<uint8_t>(value);
    return write_h4150_block(port, w, data) != 0 ? 1 : 0;
}

extern "C" uint16_t KESTREL_CALL write_h4150_buffer(int32_t port, uint32_t start, uint32_t length,
                                                    const uint8_t* src) {
    const uint32_t s = start & 0xFFFFu;
    const uint32_t len = length & 0xFFFFu;
    const uint32_t end = s + len; // no wrap-around: both are 16-bit
    if (end > user_area_size) return refuse_argument(1);
    if (src == nullptr) return refuse_argument(2);

    uint8_t image[user_area_size];
    memcpy(image + s, src, len);

    const uint8_t first = word_of(s);
    const uint32_t head = s % 4;
    const uint32_t tail = end % 4;
    uint32_t bound = first_user_word + end / 4;
    uint8_t word[4];
    const WholeCall whole(port);
    if (!whole.began()) return head != 0 || tail != 0 ? 2 : 3;

    if (head != 0) { // keep the tag's bytes before the range
        if (rd_h4150_block(port, first, word) != 0) return 2;
        memcpy(image_word(image, first), word, head);
    }
    if (tail != 0) { // keep the tag's bytes after the range
        const uint8_t last = word_of(end);
        if (rd_h4150_block(port, last, word) != 0) return 2;
        memcpy(image_word(image, last) + tail, word + tail, 4 - tail);
        bound = last + 1u;
    }
    for (uint32_t w = first; w < bound; ++w) {
        memcpy(word, image_word(image, static_cast<uint8_t>(w)), 4);
        if (write_h4150_block(port, w, word) != 0) return 3;
    }
    return 0;
}

extern "C" uint16_t KESTREL_CALL read_h4150_buffer(int32_t port, uint32_t start, uint32_t length,
                                                   uint8_t* dst) {
    const uint32_t s = start & 0xFFFFu;
    const uint32_t len = length & 0xFFFFu;
    if (s + len > user_area_size) return refuse_argument(1);
    if (len == 0 || dst == nullptr) return refuse_argument(2);

    uint8_t image[user_area_size];
    const uint8_t first = word_of(s);
    const uint8_t last = word_of(s + len - 1);
    const WholeCall whole(port);
    if (!whole.began()) return 3;
    for (uint8_t w = first; w <= last; ++w) {
        if (rd_h4150_block(port, w, image_word(image, w)) != 0) return 3;
    }
    memcpy(dst, image + s, len);
    return 0;
}
