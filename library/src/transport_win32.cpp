// The serial port on Win32: open, line settings, and the two timed byte movers,
// all with overlapped I/O. The only file that sees <windows.h>.
#include "transport.h"

#include "kestrel.h"
#include "port_handles.h"
#include "port_map.h"

#include <errno.h>
#include <stdint.h>
#include <windows.h>

namespace kestrel {
namespace {

// A Port handle is the HANDLE value; kernel handles fit in 32 bits (sign
// extended), which is what lets 32- and 64-bit processes share them.
HANDLE handle_of(int32_t port) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(port));
}

// One event and one record per transfer; nothing is shared between calls.
struct Transfer {
    OVERLAPPED record{};
    Transfer() { record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Transfer() {
        if (record.hEvent != nullptr) CloseHandle(record.hEvent);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    bool ready() const { return record.hEvent != nullptr; }
};

// errno for the few failures a C caller can tell apart cheaply.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EBUSY;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    default:
        return EIO;
    }
}

// Every PortOpen failure ends here: the port (if opened) is closed and the
// reason is left in GetLastError and errno.
int32_t refuse(HANDLE h, DWORD error) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    SetLastError(error);
    errno = errno_of(error);
    return KESTREL_NO_PORT;
}

} // namespace

uint8_t port_write(int32_t port, const uint8_t* bytes, uint32_t count) {
    const HANDLE h = handle_of(port);
    Transfer t;
    if (!t.ready()) return 1;
    if (WriteFile(h, bytes, count, nullptr, &t.record)) return 0;
    if (GetLastError() != ERROR_IO_PENDING) return 1;
    // No wait of our own: the write timeouts end it after 1000 + 1000 * count ms.
    DWORD written = 0;
    return GetOverlappedResult(h, &t.record, &written, TRUE) ? 0 : 1;
}

// Read results:
//   0  the read ended: count bytes, or more than 100 ms of silence after a byte
//   1  no completion event
//   2  ReadFile failed at once with anything but ERROR_IO_PENDING
//   3  the read ended but reports a failure
//   4  it did not end within 1000 ms
//   5  the wait itself failed
// On 4 and 5 the read is cancelled and its completion awaited, so nothing is
// left writing into the caller's buffer or our record after we return; bytes
// that arrive later wait in the driver for the next transaction's discard.
uint8_t port_read_counted(int32_t port, uint8_t* buffer, uint32_t count, uint32_t* got) {
    const HANDLE h = handle_of(port);
    *got = 0;
    Transfer t;
    if (!t.ready()) return 1;
    DWORD n = 0;
    if (ReadFile(h, buffer, count, nullptr, &t.record)) {
        if (GetOverlappedResult(h, &t.record, &n, FALSE)) *got = n;
        return 0;
    }
    if (GetLastError() != ERROR_IO_PENDING) return 2;

    const DWORD waited = WaitForSingleObject(t.record.hEvent, static_cast<DWORD>(read_wait_ms));
    if (waited == WAIT_OBJECT_0) {
        const BOOL ok = GetOverlappedResult(h, &t.record, &n, FALSE);
        *got = n;
        return ok ? 0 : 3;
    }
    // A read that finished meanwhile makes CancelIoEx fail with ERROR_NOT_FOUND;
    // the blocking GetOverlappedResult then returns at once. If the cancel
    // itself fails, the read total timeout (1000 + 100 * count ms) still ends it.
    CancelIoEx(h, &t.record);
    GetOverlappedResult(h, &t.record, &n, TRUE);
    *got = n;
    return waited == WAIT_TIMEOUT ? 4 : 5;
}

uint8_t port_read(int32_t port, uint8_t* buffer, uint32_t count) {
    uint32_t got = 0;
    return port_read_counted(port, buffer, count, &got);
}

uint8_t port_discard(int32_t port) {
    return PurgeComm(handle_of(port), PURGE_RXCLEAR) ? 0 : 1;
}

} // namespace kestrel

extern "C" int32_t KESTREL_CALL PortOpen(uint32_t port_number, uint32_t baud_rate) {
    const uint32_t number = port_number & 0xFFFFu;
    if (number > 7) return kestrel::refuse(INVALID_HANDLE_VALUE, ERROR_FILE_NOT_FOUND);

    char device[KESTREL_DEVICE_PATH_MAX];
    if (kestrel_port_device(number + 1, device, sizeof device) != 0)
        return kestrel::refuse(INVALID_HANDLE_VALUE, ERROR_FILENAME_EXCED_RANGE);

    const HANDLE h = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kestrel::refuse(h, GetLastError());

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return kestrel::refuse(h, GetLastError());

    // Read interval, read per byte, read constant, write per byte, write constant.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = kestrel::read_interval_ms;
    timeouts.ReadTotalTimeoutMultiplier = kestrel::read_interval_ms;
    timeouts.ReadTotalTimeoutConstant = kestrel::read_wait_ms;
    timeouts.WriteTotalTimeoutMultiplier = kestrel::write_per_byte_ms;
    timeouts.WriteTotalTimeoutConstant = kestrel::write_total_ms;
    if (!SetCommTimeouts(h, &timeouts)) return kestrel::refuse(h, GetLastError());

    // 0 would hang up a Unix line under Wine; refused here as on Linux.
    if (baud_rate == 0) return kestrel::refuse(h, ERROR_INVALID_PARAMETER);
    dcb.BaudRate = baud_rate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE; // the only mode Win32 supports
    dcb.fParity = FALSE;
    // XON/XOFF would swallow reply bytes 0x11 and 0x13; off, as on Linux.
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!SetCommState(h, &dcb)) return kestrel::refuse(h, GetLastError());

    const intptr_t value = reinterpret_cast<intptr_t>(h);
    if (value != static_cast<int32_t>(value)) return kestrel::refuse(h, ERROR_INVALID_HANDLE);
    const auto port = static_cast<int32_t>(value);
    if (port_handle_add(port) != 0) return kestrel::refuse(h, ERROR_TOO_MANY_OPEN_FILES);
    return port;
}

extern "C" int32_t KESTREL_CALL PortClose(int32_t port) {
    if (port_handle_remove(port) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 1;
    }
    return CloseHandle(kestrel::handle_of(port)) ? 0 : 1;
}
