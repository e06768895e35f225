// The serial port on Win32: open, line settings, and the two timed byte movers,
// all with overlapped I/O. The only file that sees <windows.h>.
#include "transport_serial.h"

#include "frame_layout.h"
#include "transport_baud.h"

#include <errno.h>
#include <stdint.h>
#include <windows.h>

namespace kestrel {
namespace {

// The system's errno for what GetLastError says: the same values the POSIX
// side gives for the same situation.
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
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
        return ETIMEDOUT;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_UNIT:
        return ENODEV;
    case ERROR_OPERATION_ABORTED:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_GEN_FAILURE:
    default:
        return EIO;
    }
}

// errno for the last failed transfer on an open port. A USB adapter pulled
// out makes its driver refuse every later transfer (access denied, bad
// command, device removed): the device went away, not a busy port.
void set_errno_from_last_error() {
    const DWORD error = GetLastError();
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
        errno = ENODEV;
        break;
    default:
        errno = errno_of(error);
    }
}

HANDLE handle_of(intptr_t os) {
    return reinterpret_cast<HANDLE>(os);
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

// Every failed open ends here: the port (if opened) is closed and the reason
// is left in GetLastError and errno.
int refuse(HANDLE h, DWORD error) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    SetLastError(error);
    errno = errno_of(error);
    return -1;
}

} // namespace

// A write the write timeouts ended early reports success with fewer bytes:
// that is the write limit, ETIMEDOUT as on POSIX.
uint8_t serial_write(const Line& line, const uint8_t* bytes, uint32_t count) {
    const HANDLE h = handle_of(line.os);
    Transfer t;
    if (!t.ready()) {
        set_errno_from_last_error();
        return 1;
    }
    DWORD written = 0;
    if (!WriteFile(h, bytes, count, nullptr, &t.record)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            set_errno_from_last_error();
            return 1;
        }
    }
    // No wait of our own: the write timeouts end it after 1000 + 1000 * count ms.
    if (!GetOverlappedResult(h, &t.record, &written, TRUE)) {
        set_errno_from_last_error();
        return 1;
    }
    if (written < count) {
        errno = ETIMEDOUT;
        return 1;
    }
    return 0;
}

// Read results:
//   0  the read ended: count bytes, or more than 100 ms of silence after a byte
//   1  no completion event (errno from GetLastError, as for the rest)
//   2  ReadFile failed at once with anything but ERROR_IO_PENDING
//   3  the read ended but reports a failure (a device gone: ENODEV or EIO)
//   4  it did not end within 1000 ms (ETIMEDOUT)
//   5  the wait itself failed
// On 4 and 5 the read is cancelled and its completion awaited, so nothing is
// left writing into the caller's buffer or our record after we return; bytes
// that arrive later wait in the driver for the next transaction's discard.
namespace {

uint8_t timed_read(HANDLE h, uint8_t* buffer, uint32_t count, uint32_t* got, DWORD wait_ms) {
    *got = 0;
    Transfer t;
    if (!t.ready()) {
        set_errno_from_last_error();
        return 1;
    }
    DWORD n = 0;
    if (ReadFile(h, buffer, count, nullptr, &t.record)) {
        if (GetOverlappedResult(h, &t.record, &n, FALSE)) *got = n;
        if (*got == 0) { // the read total timeout ended it with nothing
            errno = ETIMEDOUT;
            return 4;
        }
        return 0;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        set_errno_from_last_error();
        return 2;
    }

    const DWORD waited = WaitForSingleObject(t.record.hEvent, wait_ms);
    if (waited == WAIT_OBJECT_0) {
        const BOOL ok = GetOverlappedResult(h, &t.record, &n, FALSE);
        *got = n;
        if (!ok) {
            set_errno_from_last_error();
            return 3;
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            return 4;
        }
        return 0;
    }
    const DWORD error = GetLastError();
    // A read that finished meanwhile makes CancelIoEx fail with ERROR_NOT_FOUND;
    // the blocking GetOverlappedResult then returns at once. If the cancel
    // itself fails, the read total timeout (1000 + 100 * count ms) still ends it.
    CancelIoEx(h, &t.record);
    GetOverlappedResult(h, &t.record, &n, TRUE);
    *got = n;
    if (waited == WAIT_TIMEOUT) {
        errno = ETIMEDOUT;
        return 4;
    }
    errno = errno_of(error);
    return 5;
}

} // namespace

// With whole, the header first and then as much as its length field says: an
// overlapped read of the full count would wait for the interval timeout after
// a shorter reply.
uint8_t serial_read(const Line& line, uint8_t* buffer, uint32_t count, int wait_ms, bool whole,
                    uint32_t* got) {
    const HANDLE h = handle_of(line.os);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
    if (!whole || count <= header_length)
        return timed_read(h, buffer, count, got, static_cast<DWORD>(wait_ms));
    const uint8_t r = timed_read(h, buffer, header_length, got, static_cast<DWORD>(wait_ms));
    if (r != 0 || *got < header_length) return r;
    uint32_t rest = count - header_length;
    const uint32_t announced = announced_length(buffer, *got);
    if (announced != 0 && announced < count) rest = announced - header_length;
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    uint32_t more = 0;
    const uint8_t r2 = timed_read(h, buffer + header_length, rest, &more, left);
    *got += more;
    return r2;
}

uint8_t serial_take_waiting(const Line& line, uint32_t* counted) {
    const HANDLE h = handle_of(line.os);
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(h, &errors, &stat)) {
        set_errno_from_last_error();
        return 1;
    }
    uint8_t scratch[256];
    const uint32_t n = stat.cbInQue < sizeof scratch ? stat.cbInQue : sizeof scratch;
    if (n == 0) return 0;
    uint32_t got = 0;
    const uint8_t r = timed_read(h, scratch, n, &got, 0);
    *counted += not_filler(scratch, got);
    return r == 0 || r == 4 ? 0 : 1;
}

uint8_t serial_discard(const Line& line) {
    if (PurgeComm(handle_of(line.os), PURGE_RXCLEAR)) return 0;
    set_errno_from_last_error();
    return 1;
}

// The read interval timeout (100 ms) ends each read after the quiet; only a
// read that got nothing at all within quiet_ms proves it, so a read ended by
// its gap is taken as quiet too, as on POSIX.
uint8_t serial_drain(const Line& line, int quiet_ms, int limit_ms, uint32_t* dropped) {
    const HANDLE h = handle_of(line.os);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit_ms);
    uint8_t scratch[256];
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const int left = now < deadline ? static_cast<int>(deadline - now) : 0;
        const int wait = quiet_ms < left ? quiet_ms : left;
        uint32_t got = 0;
        const uint8_t r = timed_read(h, scratch, sizeof scratch, &got, static_cast<DWORD>(wait));
        *dropped += not_filler(scratch, got);
        if ((r == 0 && got < sizeof scratch) || (r == 4 && got == 0 && wait == quiet_ms)) return 0;
        if (r != 0 && r != 4) return 1;
        if (GetTickCount64() >= deadline) {
            errno = ENOMSG;
            return 1;
        }
    }
}

int serial_open(const char* device, uint32_t rate, intptr_t* os) {
    const HANDLE h = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return refuse(h, GetLastError());

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return refuse(h, GetLastError());

    // Read interval, read per byte, read constant, write per byte, write constant.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = read_interval_ms;
    timeouts.ReadTotalTimeoutMultiplier = read_interval_ms;
    timeouts.ReadTotalTimeoutConstant = read_wait_ms;
    timeouts.WriteTotalTimeoutMultiplier = write_per_byte_ms;
    timeouts.WriteTotalTimeoutConstant = write_total_ms;
    if (!SetCommTimeouts(h, &timeouts)) return refuse(h, GetLastError());

    // 0 would hang up a Unix line under Wine; refused here as on Linux.
    if (rate == 0) return refuse(h, ERROR_INVALID_PARAMETER);
    dcb.BaudRate = rate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE; // the only mode Win32 supports
    dcb.fParity = FALSE;
    // XON/XOFF would swallow reply bytes 0x11 and 0x13; off, as on Linux.
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!SetCommState(h, &dcb)) return refuse(h, GetLastError());
    // A driver may accept a rate it cannot make and keep another.
    DCB now{};
    now.DCBlength = sizeof now;
    if (!GetCommState(h, &now)) return refuse(h, GetLastError());
    if (!kestrel_rate_held(rate, now.BaudRate)) return refuse(h, ERROR_INVALID_PARAMETER);
    *os = reinterpret_cast<intptr_t>(h);
    return 0;
}

int serial_close(intptr_t os) {
    if (CloseHandle(handle_of(os))) return 0;
    set_errno_from_last_error();
    return -1;
}

SavedErrors save_errors() {
    return {errno, static_cast<uint32_t>(GetLastError())};
}

void restore_errors(SavedErrors saved) {
    errno = saved.errno_value;
    SetLastError(saved.system);
}

// The system's code for the front door's own refusals, as a failed
// CreateFileA or CloseHandle would give them.
void fail_with(int error) {
    switch (error) {
    case ERANGE:
        SetLastError(ERROR_FILE_NOT_FOUND);
        break;
    case ENAMETOOLONG:
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        break;
    case EMFILE:
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        break;
    case EBADF:
        SetLastError(ERROR_INVALID_HANDLE);
        break;
    default:
        break;
    }
    errno = error;
}

} // namespace kestrel
