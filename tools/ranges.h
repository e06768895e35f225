// The word, block and EEPROM ranges kestrelctl checks before opening a port.
// They come from kestrel.h; the fallback only keeps the tool building against
// a header that does not publish them yet.
#pragma once

#include "kestrel.h"

#ifndef KESTREL_H4150_FIRST_USER_WORD
#define KESTREL_PORT_COUNT 8
#define KESTREL_H4150_FIRST_USER_WORD 3
#define KESTREL_H4150_LAST_USER_WORD 31
#define KESTREL_H4150_FIRST_WRITABLE_WORD 2
#define KESTREL_H4150_USER_BYTES 116
#define KESTREL_EM4469_FIRST_DATA_BLOCK 4
#define KESTREL_EM4469_LAST_DATA_BLOCK 15
#define KESTREL_EM4469_PASSWORD_BLOCK 2
#define KESTREL_EEPROM_BLOCKS 32
#define KESTREL_EEPROM_BLOCK_SIZE 8
#define KESTREL_EEPROM_BYTES 256
#endif
