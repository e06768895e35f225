/* The frame trace: with KESTREL_TRACE set, each transaction appends a "tx" and
 * an "rx" line to that file ("-" is standard error). Format (version 2):
 *   TIMESTAMP port=P com=K pid=PID [dropped=N] tx t=MS result=R "BYTES"
 *   TIMESTAMP port=P com=K pid=PID [dropped=N] rx t=MS want=N got=G result=R "BYTES"
 * by=library before the event marks the library's own frames (the probe that
 * gets a handle back in step), not a call's.
 * dropped=N: on the first line written after N lines could not be (a full
 * pipe). Nothing is allocated, a call never waits on the trace, and a trace
 * that cannot be written changes nothing. */
#ifndef KESTREL_TRACE_H
#define KESTREL_TRACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The trace target, or null when tracing is off. Read on every call. */
const char* kestrel_trace_target(void);

/* A monotonic clock in microseconds, for the t= fields. */
uint64_t kestrel_trace_clock_us(void);

/* us: how long the write took; com: the COM number 1..8; by_library: 1 for
 * the library's own frame. */
void kestrel_trace_tx(const char* target, int32_t port, unsigned com, unsigned by_library,
                      uint64_t us, unsigned result, const uint8_t* bytes, uint32_t count);

/* us: the write's time plus the read's; bytes: the got bytes received. */
void kestrel_trace_rx(const char* target, int32_t port, unsigned com, unsigned by_library,
                      uint64_t us, uint32_t want, uint32_t got, unsigned result,
                      const uint8_t* bytes);

/* Escapes count bytes as the trace writes them (without the quotes) into out,
 * which has room for 4 * count characters; returns the length written. */
size_t kestrel_trace_escape(const uint8_t* bytes, uint32_t count, char* out);

/* Writes us (microseconds since 1970-01-01 UTC) as 2026-12-22T08:54:29.123456Z
 * into out (room for 32); returns the length written. */
size_t kestrel_trace_timestamp(int64_t us, char* out);

/* The platform's part (trace_posix.c, trace_win32.c). */
int64_t kestrel_trace_wall_us(void); /* microseconds since 1970-01-01 UTC */
uint32_t kestrel_trace_pid(void);
/* 0 when the whole line went out; 1 when it was dropped because the target
 * was full (it would have blocked); -1 when it cannot be written at all
 * (missing, refused, closed): that is not counted as dropped. */
int kestrel_trace_append(const char* target, const char* line, size_t length);

#ifdef __cplusplus
}
#endif

#endif
