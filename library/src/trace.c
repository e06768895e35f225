/* Formatting of the frame trace, platform-neutral; the clock and the file
 * write are the platform's part. */
#include "trace.h"

#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

/* Lines dropped since the last one written, said on the next one. */
static _Atomic uint32_t kestrel_trace_dropped;

/* The longest frame is 110 characters; four per escaped byte plus the fields. */
#define LINE_MAX_BYTES 110
/* 160 characters for the fields and quotes plus 440 for the escaped bytes, 600 in all. */
#define LINE_SIZE (160 + 4 * LINE_MAX_BYTES)

struct line {
    char text[LINE_SIZE];
    size_t length;
};

static void put_char(struct line* l, char c) {
    /* A full line swallows further characters silently, so no caller has to check for room. */
    if (l->length < LINE_SIZE) l->text[l->length++] = c;
}

static void put_text(struct line* l, const char* s) {
    while (*s != '\0')
        put_char(l, *s++);
}

/* At least width digits, zero-padded. */
static void put_digits(struct line* l, uint64_t v, int width) {
    /* UINT64_MAX has 20 digits, so the array holds any value; width must not exceed 20 either. */
    char digits[20];
    int n = 0;
    /* Runs at least once, so that 0 still yields one digit. */
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width)
        digits[n++] = '0';
    /* The digits were stored lowest first and come out in reverse, padding zeros leading: 7 with
       width 3 gives 007. */
    while (n > 0)
        put_char(l, digits[--n]);
}

static void put_signed(struct line* l, int64_t v) {
    if (v < 0) {
        put_char(l, '-');
        /* Negating INT64_MIN directly would overflow, so 1 is added before the negation and again
           after it, unsigned: -5 becomes 4, then 5. */
        put_digits(l, (uint64_t)(-(v + 1)) + 1u, 1);
    } else {
        put_digits(l, (uint64_t)v, 1);
    }
}

/* Milliseconds with three decimals. */
static void put_ms(struct line* l, uint64_t us) {
    /* 12045 us gives 12 and 45, written as 12.045; without the width of 3 it would read 12.45. */
    put_digits(l, us / 1000, 1);
    put_char(l, '.');
    put_digits(l, us % 1000, 3);
}

/* Days since 1970-01-01 to a civil date (proleptic Gregorian). */
static void civil(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    /* Moves day 0 to 0000-03-01: with years starting in March, the leap day comes last and shifts
       no other month. */
    days += 719468;
    /* Rounds down for negative days too, which keeps doe within 0..146096, the days of a 400-year
       era. */
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = (unsigned)(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    /* Months count from March as 0. For doy 306, mp is 10, which gives day 1 of month 1, and the
       year goes up by one because January belongs to the next civil year. */
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = (int64_t)yoe + era * 400 + (*month <= 2);
}

/* 2026-12-22T08:54:29.123456Z */
static void put_timestamp(struct line* l, int64_t us) {
    const int64_t per_day = 86400000000LL;
    int64_t days = us / per_day;
    int64_t rest = us % per_day;
    /* C division truncates toward zero, so a time before 1970 leaves a negative rest. For us = -1,
       days becomes -1 and rest 86399999999, the last microsecond of 1969-12-31. */
    if (rest < 0) {
        rest += per_day;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil(days, &year, &month, &day);
    const uint64_t r = (uint64_t)rest;
    put_signed(l, year);
    put_char(l, '-');
    put_digits(l, month, 2);
    put_char(l, '-');
    put_digits(l, day, 2);
    put_char(l, 'T');
    put_digits(l, r / 3600000000u, 2);
    put_char(l, ':');
    put_digits(l, r / 60000000u % 60, 2);
    put_char(l, ':');
    put_digits(l, r / 1000000u % 60, 2);
    put_char(l, '.');
    put_digits(l, r % 1000000u, 6);
    put_char(l, 'Z');
}

size_t kestrel_trace_timestamp(int64_t us, char* out) {
    struct line l;
    l.length = 0;
    put_timestamp(&l, us);
    /* No terminating NUL is written; the caller has to use the returned length. */
    memcpy(out, l.text, l.length);
    return l.length;
}

size_t kestrel_trace_escape(const uint8_t* bytes, uint32_t count, char* out) {
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        /* The quote would end the field early and the backslash starts an escape, so both are
           escaped to keep the text reversible. */
        if (b == '"' || b == '\\') {
            out[n++] = '\\';
            out[n++] = (char)b;
        } else if (b == '\r') {
            out[n++] = '\\';
            out[n++] = 'r';
        } else if (b == '\n') {
            out[n++] = '\\';
            out[n++] = 'n';
        } else if (b >= 0x20 && b <= 0x7E) {
            out[n++] = (char)b;
        } else {
            /* Always two hex digits, so a digit that follows is not taken into the escape: 0xCC
               becomes \xCC. */
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = hex[b >> 4];
            out[n++] = hex[b & 15];
        }
    }
    return n;
}

/* The count of dropped lines goes on this line; if it is dropped too, back. */
static uint32_t begin(struct line* l, int32_t port, unsigned com, unsigned by_library,
                      const char* event, uint64_t us) {
    const uint32_t dropped = atomic_exchange(&kestrel_trace_dropped, 0);
    l->length = 0;
    put_timestamp(l, kestrel_trace_wall_us());
    put_text(l, " port=");
    put_signed(l, port);
    put_text(l, " com=");
    put_digits(l, com, 1);
    put_text(l, " pid=");
    put_digits(l, kestrel_trace_pid(), 1);
    if (dropped > 0) {
        put_text(l, " dropped=");
        put_digits(l, dropped, 1);
    }
    if (by_library) put_text(l, " by=library");
    put_char(l, ' ');
    put_text(l, event);
    put_text(l, " t=");
    put_ms(l, us);
    return dropped;
}

static void finish(struct line* l, uint32_t dropped, const char* target, const uint8_t* bytes,
                   uint32_t count) {
    if (count > LINE_MAX_BYTES) count = LINE_MAX_BYTES; /* never so long: no frame is */
    put_text(l, " \"");
    /* Tests the worst case of four characters per byte before writing, as the escape has no bound
       of its own; without that room the quotes stay empty. */
    if (l->length + 4u * count <= LINE_SIZE)
        l->length += kestrel_trace_escape(bytes, count, l->text + l->length);
    put_text(l, "\"\n");
    const int written = kestrel_trace_append(target, l->text, l->length);
    /* With 3 taken by begin, a full target puts back 4 (this line too) and an unwritable one 3. It
       adds instead of storing because other threads may have counted drops meanwhile. */
    if (written != 0) atomic_fetch_add(&kestrel_trace_dropped, dropped + (written > 0));
}

const char* kestrel_trace_target(void) {
    const char* target = getenv("KESTREL_TRACE");
    /* An empty variable counts as off. */
    return target != NULL && target[0] != '\0' ? target : NULL;
}

void kestrel_trace_tx(const char* target, int32_t port, unsigned com, unsigned by_library,
                      uint64_t us, unsigned result, const uint8_t* bytes, uint32_t count) {
    struct line l;
    const uint32_t dropped = begin(&l, port, com, by_library, "tx", us);
    put_text(&l, " result=");
    put_digits(&l, result, 1);
    finish(&l, dropped, target, bytes, count);
}

void kestrel_trace_rx(const char* target, int32_t port, unsigned com, unsigned by_library,
                      uint64_t us, uint32_t want, uint32_t got, unsigned result,
                      const uint8_t* bytes) {
    struct line l;
    const uint32_t dropped = begin(&l, port, com, by_library, "rx", us);
    put_text(&l, " want=");
    put_digits(&l, want, 1);
    put_text(&l, " got=");
    put_digits(&l, got, 1);
    put_text(&l, " result=");
    put_digits(&l, result, 1);
    finish(&l, dropped, target, bytes, got);
}
