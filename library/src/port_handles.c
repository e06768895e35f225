#include "port_handles.h"

#include "kestrel.h"

#include <stdatomic.h>
#include <stddef.h>

/* A slot's handle is 0 when free and -1 while it is being filled; its other
 * fields change only then. A reader takes the fields and checks that the
 * handle is still the one it looked for: handles are never reused, so the
 * fields it read were that handle's. The library's one piece of writable
 * state, zero at load. */
#define FILLING (-1)

struct slot {
    _Atomic int32_t handle;
    _Atomic intptr_t os;
    _Atomic uint8_t kind;
    _Atomic uint8_t com;
    _Atomic uint8_t out_of_step;
};

/* One object, so that a look at the library's symbols finds this and nothing
 * else writable. */
static struct {
    struct slot slots[KESTREL_PORT_COUNT];
    _Atomic int32_t last; /* the last handle handed out */
} kestrel_port_handles;

static int32_t next_handle(void) {
    int32_t last = atomic_load(&kestrel_port_handles.last);
    do {
        if (last == INT32_MAX) return -1;
    } while (!atomic_compare_exchange_weak(&kestrel_port_handles.last, &last, last + 1));
    return last + 1;
}

int32_t port_handle_add(intptr_t os, unsigned kind, unsigned com) {
    for (int i = 0; i < KESTREL_PORT_COUNT; ++i) {
        struct slot* s = &kestrel_port_handles.slots[i];
        int32_t expected = 0;
        if (!atomic_compare_exchange_strong(&s->handle, &expected, FILLING)) continue;
        const int32_t handle = next_handle();
        if (handle < 0) {
            atomic_store(&s->handle, 0);
            return -1;
        }
        atomic_store(&s->os, os);
        atomic_store(&s->kind, (uint8_t)kind);
        atomic_store(&s->com, (uint8_t)com);
        /* A fresh handle does not know the line's past: a program that gave
         * up on a reply and closed may have left it on its way. */
        atomic_store(&s->out_of_step, 1);
        atomic_store(&s->handle, handle);
        return handle;
    }
    return -1;
}

static struct slot* find(int32_t handle) {
    if (handle <= 0) return NULL;
    for (int i = 0; i < KESTREL_PORT_COUNT; ++i)
        if (atomic_load(&kestrel_port_handles.slots[i].handle) == handle)
            return &kestrel_port_handles.slots[i];
    return NULL;
}

static void read_slot(struct slot* s, struct port_entry* out) {
    out->os = atomic_load(&s->os);
    out->kind = atomic_load(&s->kind);
    out->com = atomic_load(&s->com);
    out->out_of_step = atomic_load(&s->out_of_step);
}

int port_handle_get(int32_t handle, struct port_entry* out) {
    struct slot* s = find(handle);
    if (s == NULL) return -1;
    struct port_entry e;
    read_slot(s, &e);
    if (atomic_load(&s->handle) != handle) return -1; /* closed meanwhile */
    *out = e;
    return 0;
}

/* The fields are taken before the slot is released: once it is 0, another
 * open may fill it. */
int port_handle_remove(int32_t handle, struct port_entry* out) {
    struct slot* s = find(handle);
    if (s == NULL) return -1;
    struct port_entry e;
    read_slot(s, &e);
    int32_t expected = handle;
    if (!atomic_compare_exchange_strong(&s->handle, &expected, 0)) return -1;
    if (out != NULL) *out = e;
    return 0;
}

int port_handle_set_out_of_step(int32_t handle, int on) {
    struct slot* s = find(handle);
    if (s == NULL) return -1;
    atomic_store(&s->out_of_step, (uint8_t)on);
    if (atomic_load(&s->handle) != handle) return -1;
    return 0;
}
