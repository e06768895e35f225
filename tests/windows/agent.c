/* The Windows side of the tests under Wine: runs one library call per line
 * read from stdin and answers with one line on stdout. The Linux side plays
 * the reader on the ptys that the COM ports are mapped to and checks the bytes.
 *
 *   open N BAUD              -> HANDLE LASTERROR ERRNO
 *   close H                  -> RESULT
 *   env NAME [VALUE]         -> ok            (no VALUE: unset)
 *   call NAME H [ARGS...]    -> RESULT MS [HEX]  (HEX: the call's output bytes)
 *   errno                    -> the errno the last call left
 *   exports                  -> the names GetProcAddress does not find, or "all"
 *   stdcall                  -> ESP-DIFFERENCE HEX   (32-bit only, else "none")
 *   quit
 * Linked against the import library, so it also shows that C programs link. */
#include "kestrel.h"
#include "kestrel_export_names.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static double now_ms(void) {
    static LARGE_INTEGER frequency;
    LARGE_INTEGER t;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

static uint32_t number(const char* text) {
    return (uint32_t)strtoul(text, NULL, 0);
}

/* Hex text of at most 256 bytes into out; returns the byte count. */
static uint32_t unhex(const char* text, uint8_t* out) {
    uint32_t n = 0;
    while (text[0] != '\0' && text[1] != '\0' && n < 256) {
        char pair[3] = {text[0], text[1], '\0'};
        out[n++] = (uint8_t)strtoul(pair, NULL, 16);
        text += 2;
    }
    return n;
}

static void print_hex(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        printf("%02X", bytes[i]);
}

static int last_errno;

static void call(char** arg, int args) {
    uint8_t data[256];
    uint8_t in[256];
    memset(data, 0xEE, sizeof data);
    const char* name = arg[0];
    const int32_t port = (int32_t)number(arg[1]);
    uint32_t out = 0;
    uint16_t r = 0xFFFF;
    const double t0 = now_ms();
    if (strcmp(name, "PowerOn") == 0)
        r = PowerOn(port);
    else if (strcmp(name, "PowerOff") == 0)
        r = PowerOff(port);
    else if (strcmp(name, "dv_beep") == 0 && args >= 3)
        r = dv_beep(port, number(arg[2]));
    else if (strcmp(name, "rd_h4150_block") == 0 && args >= 3) {
        r = rd_h4150_block(port, number(arg[2]), data);
        out = 4;
    } else if (strcmp(name, "write_h4150_block") == 0 && args >= 4) {
        unhex(arg[3], in);
        r = write_h4150_block(port, number(arg[2]), in);
    } else if (strcmp(name, "read_h4150_buffer") == 0 && args >= 4) {
        out = number(arg[3]) & 0xFFu;
        r = read_h4150_buffer(port, number(arg[2]), number(arg[3]), data);
    } else if (strcmp(name, "read_eep_buffer") == 0 && args >= 5) {
        out = number(arg[4]) & 0xFFu;
        r = read_eep_buffer(port, number(arg[2]), number(arg[3]), number(arg[4]), data);
    } else if (strcmp(name, "write_h4150_buffer") == 0 && args >= 4) {
        const uint32_t n = unhex(arg[3], in);
        r = write_h4150_buffer(port, number(arg[2]), n, in);
    }
    const double t1 = now_ms();
    last_errno = errno;
    printf("%u %.0f ", (unsigned)r, t1 - t0);
    print_hex(data, out);
    printf("\n");
}

static const char* const export_names[] = {KESTREL_EXPORT_NAMES};

static void exports(void) {
    HMODULE dll = GetModuleHandleA("kestrel.dll");
    int missing = 0;
    for (size_t i = 0; i < sizeof export_names / sizeof export_names[0]; ++i) {
        if (dll == NULL || GetProcAddress(dll, export_names[i]) == NULL) {
            printf("%s ", export_names[i]);
            missing = 1;
        }
    }
    printf(missing ? "\n" : "all %u\n", (unsigned)(sizeof export_names / sizeof export_names[0]));
}

#if defined(_M_IX86) || defined(__i386__)
static const uint8_t stdcall_src[2] = {0x4B, 0xE7};
static char stdcall_dst[4];

/* HexToAsc(src, dst, 2) through a pointer from GetProcAddress, pushed by hand:
 * a __stdcall callee pops its 12 bytes, so esp comes back where it was. A
 * cdecl one would leave it 12 bytes lower (restored here either way). */
static void stdcall_check(void) {
    /* Kept as the function pointer it is: only the asm call uses it. */
    FARPROC fn = GetProcAddress(GetModuleHandleA("kestrel.dll"), "HexToAsc");
    if (fn == NULL) {
        printf("missing\n");
        return;
    }
    uint32_t before = 0, after = 0;
    __asm__ volatile("movl %%esp, %%esi\n\t"
                     "pushl $2\n\t"
                     "pushl %[dst]\n\t"
                     "pushl %[src]\n\t"
                     "call *%[fn]\n\t"
                     "movl %%esp, %%edi\n\t"
                     "movl %%esi, %%esp\n\t"
                     : "=&S"(before), "=&D"(after)
                     : [fn] "b"(fn), [dst] "i"(stdcall_dst), [src] "i"(stdcall_src)
                     : "eax", "ecx", "edx", "memory", "cc");
    printf("%ld %.4s\n", (long)((int32_t)(after - before)), stdcall_dst);
}
#else
static void stdcall_check(void) {
    printf("none\n");
}
#endif

int main(void) {
    char line[1024];
    setvbuf(stdout, NULL, _IONBF, 0);
    printf("ready\n");
    while (fgets(line, sizeof line, stdin) != NULL) {
        char* arg[8] = {0};
        int args = 0;
        for (char* t = strtok(line, " \r\n"); t != NULL && args < 8; t = strtok(NULL, " \r\n"))
            arg[args++] = t;
        if (args == 0) continue;
        if (strcmp(arg[0], "quit") == 0) break;
        if (strcmp(arg[0], "open") == 0 && args == 3) {
            SetLastError(0);
            errno = 0;
            const int32_t h = PortOpen(number(arg[1]), number(arg[2]));
            printf("%ld %lu %d\n", (long)h, (unsigned long)GetLastError(), errno);
        } else if (strcmp(arg[0], "close") == 0 && args == 2) {
            printf("%ld\n", (long)PortClose((int32_t)strtol(arg[1], NULL, 0)));
        } else if (strcmp(arg[0], "env") == 0 && args >= 2) {
            _putenv_s(arg[1], args >= 3 ? arg[2] : "");
            printf("ok\n");
        } else if (strcmp(arg[0], "call") == 0 && args >= 3) {
            call(arg + 1, args - 1);
        } else if (strcmp(arg[0], "errno") == 0) {
            printf("%d\n", last_errno);
        } else if (strcmp(arg[0], "exports") == 0) {
            exports();
        } else if (strcmp(arg[0], "stdcall") == 0) {
            stdcall_check();
        } else {
            printf("unknown\n");
        }
    }
    return 0;
}
