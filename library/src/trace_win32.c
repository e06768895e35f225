/* The trace's clock and file write on Windows. */
#include "trace.h"

#include <errno.h>
#include <windows.h>

uint64_t kestrel_trace_clock_us(void) {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    const uint64_t f = (uint64_t)frequency.QuadPart, t = (uint64_t)now.QuadPart;
    return t / f * 1000000u + t % f * 1000000u / f;
}

int64_t kestrel_trace_wall_us(void) {
    FILETIME ft; /* 100 ns units since 1601-01-01 */
    GetSystemTimePreciseAsFileTime(&ft);
    const int64_t ticks = (int64_t)(((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
    return (ticks - 116444736000000000) / 10;
}

/* One WriteFile per line on a handle opened for appending only, so that lines
 * of several ports or processes never interleave; the handle is not inherited.
 * Failures are ignored, and leave GetLastError and errno as they were. */
void kestrel_trace_append(const char* target, const char* line, size_t length) {
    const DWORD saved_error = GetLastError();
    const int saved_errno = errno;
    const int to_stderr = target[0] == '-' && target[1] == '\0';
    const HANDLE h = to_stderr
                         ? GetStdHandle(STD_ERROR_HANDLE)
                         : CreateFileA(target, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h != INVALID_HANDLE_VALUE && h != NULL) {
        DWORD written = 0;
        WriteFile(h, line, (DWORD)length, &written, NULL);
        if (!to_stderr) CloseHandle(h);
    }
    SetLastError(saved_error);
    errno = saved_errno;
}
