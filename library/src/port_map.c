/*
 * Patches one digit into a variable name, asks the environment for a path, and patches a fallback
 * name when there is none.
 */
#include "port_map.h"

#include "kestrel.h"

#include <stdlib.h>
#include <string.h>

int kestrel_port_device(unsigned k, char* out, size_t size) {
    if (k < 1 || k > KESTREL_PORT_COUNT || out == NULL) return -1;

    char name[] = "KESTREL_COM0";
    name[sizeof name - 2] = (char)('0' + k);
    const char* path = getenv(name);

#ifdef _WIN32
    /* The device namespace name: also reaches COM10 and above. */
    char fallback[] = "\\\\.\\COM0";
    const unsigned first = 1;
#else
    char fallback[] = "/dev/ttyS0";
    const unsigned first = 0;
#endif
    if (path == NULL || path[0] == '\0') {
        /* For k = 3 this writes '2' on POSIX and '3' on Windows. */
        fallback[sizeof fallback - 2] = (char)('0' + (k - 1 + first));
        path = fallback;
    }
    size_t len = strlen(path);
    if (len >= size) return -1;
    memcpy(out, path, len + 1);
    return 0;
}
