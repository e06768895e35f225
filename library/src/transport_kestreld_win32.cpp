// kestreld is a Linux service: on Windows a kestreld: port is refused at open.
#include "transport_kestreld.h"

#include <errno.h>

namespace kestrel {

int kestreld_open(const PortUrl&, uint32_t, intptr_t*, unsigned char*) {
    errno = ENOSYS;
    return -1;
}

int kestreld_close(const Line&) {
    return 0;
}

uint16_t kestreld_transact(const Line&, const Exchange&) {
    errno = ENOSYS;
    return 1;
}

uint16_t kestreld_begin(const Line&) {
    return 0;
}

uint16_t kestreld_end(const Line&) {
    return 0;
}

} // namespace kestrel
