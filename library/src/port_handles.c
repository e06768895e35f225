/* The handle table, the library's only writable state: one slot per open
 * port with the system's descriptor or socket, the kind of line and whether
 * it is out of step. Handles count up and are never reused, and every field
 * is atomic, so a call racing a PortClose on another thread never acts on a
 * descriptor the system has since given to another file. */
#include "port_handles.h"

#include "kestrel.h"

#include <stdatomic.h>
#include <stddef.h>
#include <string.h>

/* A slot's word holds its handle (31 bits) and the handle's out-of-step mark
 * (the top bit), so that checking the handle and setting its mark are one
 * compare-and-swap: a call on a handle closed meanwhile can never mark the
 * fresh handle that took the slot. The word is 0 when the slot is free and
 * FILLING while it is being filled; its other fields change only then. A
 * reader takes the fields and checks that the word still holds the handle it
 * looked for: handles are never reused, so the fields it read were that
 * handle's. The library's one piece of writable state, zero at load. */
#define OUT_OF_STEP 0x80000000u
#define FILLING OUT_OF_STEP /* a mark without a handle: never a handle's word */

struct slot {
    _Atomic uint32_t word;
    _Atomic intptr_t os;
    _Atomic uint8_t kind;
    _Atomic uint8_t com;
    /* How the handle gets back in step (the transaction's values): the low 24
     * bits of the handle above the mark's 8, so that a call on a handle closed
     * meanwhile cannot set the mark of the one that took the slot either. */
    _Atomic uint32_t how;
    unsigned char state[KESTREL_PORT_STATE_SIZE];
};

/* One object, so that a look at the library's symbols finds this and nothing
 * else writable. */
static struct {
    struct slot slots[KESTREL_PORT_COUNT];
    _Atomic int32_t last; /* the last handle handed out */
} kestrel_port_handles;

static int holds(uint32_t word, int32_t handle) {
    return (word & ~OUT_OF_STEP) == (uint32_t)handle;
}

static uint32_t how_tag(int32_t handle) {
    return ((uint32_t)handle & 0xFFFFFFu) << 8;
}

/* The mark as the handle's calls see it: 0 in step; else the detail stored
 * with it, or 1 (a fresh handle's) when there is none. */
static uint8_t mark_of(const struct slot* s, uint32_t word, int32_t handle) {
    if ((word & OUT_OF_STEP) == 0) return 0;
    const uint32_t how = atomic_load(&((struct slot*)s)->how);
    const uint8_t detail = (uint8_t)(how & 0xFFu);
    return (how & ~0xFFu) == how_tag(handle) && detail != 0 ? detail : 1;
}

static int32_t next_handle(void) {
    int32_t last = atomic_load(&kestrel_port_handles.last);
    do {
        if (last == INT32_MAX) return -1;
    } while (!atomic_compare_exchange_weak(&kestrel_port_handles.last, &last, last + 1));
    return last + 1;
}

int32_t port_handle_add(intptr_t os, unsigned kind, unsigned com, const unsigned char* state) {
    for (int i = 0; i < KESTREL_PORT_COUNT; ++i) {
        struct slot* s = &kestrel_port_handles.slots[i];
        uint32_t expected = 0;
        if (!atomic_compare_exchange_strong(&s->word, &expected, FILLING)) continue;
        const int32_t handle = next_handle();
        if (handle < 0) {
            atomic_store(&s->word, 0);
            return -1;
        }
        atomic_store(&s->os, os);
        atomic_store(&s->kind, (uint8_t)kind);
        atomic_store(&s->com, (uint8_t)com);
        if (state != NULL)
            memcpy(s->state, state, sizeof s->state);
        else
            memset(s->state, 0, sizeof s->state);
        /* A fresh handle does not know the line's past: a program that gave
         * up on a reply and closed may have left it on its way. */
        atomic_store(&s->how, how_tag(handle) | 1u);
        atomic_store(&s->word, (uint32_t)handle | OUT_OF_STEP);
        return handle;
    }
    return -1;
}

static struct slot* find(int32_t handle) {
    if (handle <= 0) return NULL;
    for (int i = 0; i < KESTREL_PORT_COUNT; ++i)
        if (holds(atomic_load(&kestrel_port_handles.slots[i].word), handle))
            return &kestrel_port_handles.slots[i];
    return NULL;
}

static void read_slot(struct slot* s, struct port_entry* out) {
    out->os = atomic_load(&s->os);
    out->kind = atomic_load(&s->kind);
    out->com = atomic_load(&s->com);
    out->state = s->state;
}

int port_handle_get(int32_t handle, struct port_entry* out) {
    struct slot* s = find(handle);
    if (s == NULL) return -1;
    struct port_entry e;
    read_slot(s, &e);
    const uint32_t word = atomic_load(&s->word);
    if (!holds(word, handle)) return -1; /* closed meanwhile */
    e.out_of_step = mark_of(s, word, handle);
    *out = e;
    return 0;
}

int port_handle_at(int index, struct port_entry* out) {
    if (index < 0 || index >= KESTREL_PORT_COUNT) return -1;
    const uint32_t word = atomic_load(&kestrel_port_handles.slots[index].word);
    const int32_t handle = (int32_t)(word & ~OUT_OF_STEP);
    if (handle == 0) return -1; /* free, or being filled */
    return port_handle_get(handle, out);
}

/* The fields are taken before the slot is released: once it is 0, another
 * open may fill it. */
int port_handle_remove(int32_t handle, struct port_entry* out) {
    struct slot* s = find(handle);
    if (s == NULL) return -1;
    struct port_entry e;
    read_slot(s, &e);
    uint32_t word = atomic_load(&s->word);
    do {
        if (!holds(word, handle)) return -1;
    } while (!atomic_compare_exchange_weak(&s->word, &word, 0));
    e.out_of_step = mark_of(s, word, handle);
    if (out != NULL) *out = e;
    return 0;
}

int port_handle_set_out_of_step(int32_t handle, int on) {
    struct slot* s = find(handle);
    if (s == NULL) return -1;
    uint32_t word = atomic_load(&s->word);
    uint32_t marked = 0;
    do {
        if (!holds(word, handle)) return -1;
        marked = on ? (word | OUT_OF_STEP) : (word & ~OUT_OF_STEP);
    } while (!atomic_compare_exchange_weak(&s->word, &word, marked));
    /* The detail, only while the slot's detail is still this handle's. */
    uint32_t how = atomic_load(&s->how);
    do {
        if ((how & ~0xFFu) != how_tag(handle)) return 0;
    } while (
        !atomic_compare_exchange_weak(&s->how, &how, how_tag(handle) | ((uint32_t)on & 0xFFu)));
    return 0;
}
