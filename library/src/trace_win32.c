/* The trace's clock and file write on Windows. */
#include "trace.h"

#include <windows.h>

uint64_t kestrel_trace_clock_us(void) {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    const uint64_t ticks = (uint64_t)now.QuadPart, hz = (uint64_t)frequency.QuadPart;
    return ticks / hz * 1000000u + ticks % hz * 1000000u / hz;
}

int64_t kestrel_trace_wall_us(void) {
    FILETIME ft; /* 100 ns units since 1601-01-01 */
    GetSystemTimeAsFileTime(&ft);
    const uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    return (int64_t)(t / 10u) - 11644473600000000LL;
}

uint32_t kestrel_trace_pid(void) {
    return (uint32_t)GetCurrentProcessId();
}

/* One WriteFile per line on a handle opened for appending, so that lines of
 * several ports or processes never interleave. A file only: a link is not
 * followed (FILE_FLAG_OPEN_REPARSE_POINT) and a pipe or device is refused. */
int kestrel_trace_append(const char* target, const char* line, size_t length) {
    const DWORD saved = GetLastError();
    const int to_stderr = target[0] == '-' && target[1] == '\0';
    HANDLE h = to_stderr ? GetStdHandle(STD_ERROR_HANDLE)
                         : CreateFileA(target, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       NULL, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    int result = -1;
    if (h != INVALID_HANDLE_VALUE && h != NULL) {
        if (to_stderr || GetFileType(h) == FILE_TYPE_DISK) {
            DWORD written = 0;
            if (WriteFile(h, line, (DWORD)length, &written, NULL))
                result = written == (DWORD)length ? 0 : 1;
        }
        if (!to_stderr) CloseHandle(h);
    }
    SetLastError(saved);
    return result;
}
