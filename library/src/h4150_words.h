// What the byte and range operations share with the word operations.
#ifndef KESTREL_H4150_WORDS_H
#define KESTREL_H4150_WORDS_H

#include "kestrel.h"

#include <stdint.h>

namespace kestrel {

inline constexpr uint8_t first_user_word = KESTREL_H4150_FIRST_USER_WORD;
inline constexpr uint8_t last_user_word = KESTREL_H4150_LAST_USER_WORD;
inline constexpr uint8_t first_writable_word = KESTREL_H4150_FIRST_WRITABLE_WORD;
inline constexpr uint16_t user_area_size = KESTREL_H4150_USER_BYTES;
static_assert(user_area_size == 4 * (last_user_word - first_user_word + 1));

bool h4150_readable(uint8_t word); // the range rd_h4150_block accepts
bool h4150_writable(uint8_t word); // the range write_h4150_block accepts

} // namespace kestrel

#endif
