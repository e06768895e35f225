#include "port_handles.h"

#include "kestrel.h"

#include <stdatomic.h>

/* A slot holds handle + 1 (as unsigned), 0 when free, so the table starts out
 * empty without an initialiser. -1 is never a handle (no descriptor, and
 * INVALID_HANDLE_VALUE on Windows). The library's one piece of writable state. */
static _Atomic uint32_t kestrel_port_handles[KESTREL_PORT_COUNT];

static uint32_t slot_value(int32_t handle) {
    return (uint32_t)handle + 1u;
}

int port_handle_add(int32_t handle) {
    const uint32_t value = slot_value(handle);
    if (value == 0) return -1;
    for (int i = 0; i < KESTREL_PORT_COUNT; ++i) {
        uint32_t expected = 0;
        if (atomic_compare_exchange_strong(&kestrel_port_handles[i], &expected, value)) return 0;
    }
    return -1;
}

int port_handle_known(int32_t handle) {
    const uint32_t value = slot_value(handle);
    if (value == 0) return 0;
    for (int i = 0; i < KESTREL_PORT_COUNT; ++i)
        if (atomic_load(&kestrel_port_handles[i]) == value) return 1;
    return 0;
}

/* Only one caller can empty a given slot, so two PortClose calls racing on the
 * same handle close it once. */
int port_handle_remove(int32_t handle) {
    const uint32_t value = slot_value(handle);
    if (value == 0) return -1;
    for (int i = 0; i < KESTREL_PORT_COUNT; ++i) {
        uint32_t expected = value;
        if (atomic_compare_exchange_strong(&kestrel_port_handles[i], &expected, 0)) return 0;
    }
    return -1;
}
