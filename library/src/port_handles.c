#include "port_handles.h"

#include "kestrel.h"

/* One slot per COM number; a free slot holds the no-port value. */
#define SLOTS 8

static int32_t slots[SLOTS] = {KESTREL_NO_PORT, KESTREL_NO_PORT, KESTREL_NO_PORT, KESTREL_NO_PORT,
                               KESTREL_NO_PORT, KESTREL_NO_PORT, KESTREL_NO_PORT, KESTREL_NO_PORT};

int port_handle_add(int32_t handle) {
    for (int i = 0; i < SLOTS; ++i) {
        int32_t expected = KESTREL_NO_PORT;
        if (__atomic_compare_exchange_n(&slots[i], &expected, handle, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return 0;
    }
    return -1;
}

int port_handle_known(int32_t handle) {
    if (handle == KESTREL_NO_PORT) return 0;
    for (int i = 0; i < SLOTS; ++i)
        if (__atomic_load_n(&slots[i], __ATOMIC_ACQUIRE) == handle) return 1;
    return 0;
}

int port_handle_remove(int32_t handle) {
    if (handle == KESTREL_NO_PORT) return -1;
    for (int i = 0; i < SLOTS; ++i) {
        int32_t expected = handle;
        if (__atomic_compare_exchange_n(&slots[i], &expected, KESTREL_NO_PORT, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return 0;
    }
    return -1;
}
