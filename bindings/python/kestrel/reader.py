"""Reader: one open port, with checked arguments, exceptions and a lock."""

from __future__ import annotations

import ctypes
import errno
import operator
import os
import re
import threading
import time
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any, Iterator, Sequence, Union

from . import _kestreld, _library
from .ranges import (
    EEPROM_BLOCK_SIZE,
    EEPROM_BLOCKS,
    EM4469_FIRST_DATA_BLOCK,
    EM4469_LAST_DATA_BLOCK,
    EM4469_PASSWORD_BLOCK,
    H4150_FIRST_USER_WORD,
    H4150_FIRST_WRITABLE_WORD,
    H4150_LAST_USER_WORD,
    H4150_USER_BYTES,
    NO_PORT,
    PORT_COUNT,
    em4469_readable,
    em4469_writable,
)
from .result_codes import describe, meaning, reason

Bytes = Union[bytes, bytearray, memoryview]
PathLike = Union[str, "os.PathLike[str]"]


class ReaderError(Exception):
    """A library call returned a non-zero result.

    operation: the export's name, e.g. "rd_h4150_block"
    code:      its result (for some calls the reader's own status byte)
    message:   what the code means for that call (every cause it may have)
    errno:     why this call failed, as the library left errno (errno.ETIMEDOUT,
               errno.EBADMSG, ...); 0 when the library left none
    reason:    the one-line reason for that errno ("no reply within 1000 ms"),
               None when errno is 0

    str() names the one cause: "rd_h4150_block: result 1: no reply within
    1000 ms" (the code's meaning when there is no errno).
    """

    def __init__(self, operation: str, code: int, errno: int = 0) -> None:
        self.operation = operation
        self.code = code
        self.message = meaning(operation, code)
        self.errno = errno
        self.reason = reason(operation, errno)
        super().__init__(describe(operation, code, errno))

    def __reduce__(self) -> tuple[Any, ...]:
        # Whole across processes (multiprocessing pickles what a worker raises).
        return (ReaderError, (self.operation, self.code, self.errno))

    @property
    def reader_lost(self) -> bool:
        """True when the errno says the reader went away: the line hung up, the
        device vanished, the connection was reset or closed, or the handle is
        no longer open. Reader.watch raises these."""
        return self.errno in LOST_READER


class ForeignProcessError(RuntimeError):
    """A Reader was used in a process other than the one that opened it (a
    child after os.fork()): parent and child would take each other's replies."""


# A failed call with one of these: the reader is gone, not merely the tag.
LOST_READER = frozenset({errno.EIO, errno.ENXIO, errno.ENODEV, errno.ECONNRESET, errno.EPIPE, errno.EBADF})


@dataclass(frozen=True)
class TagEvent:
    """What Reader.watch() reports.

    kind: "arrived" (a tag was read) or "left" (it was missing from two polls
          in a row, or another tag was read in its place)
    data: the tag's four bytes (for "left", those of the tag that left)
    time: when the poll that noticed it ended (UTC)
    dropped: events kestreld dropped for this watch before this one (a slow
          reader of a kestreld: watch); 0 otherwise
    """

    kind: str
    data: bytes
    time: datetime
    dropped: int = 0


def _number(name: str, value: Any, accepted: Sequence[int] | set[int], described: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    number = operator.index(value)
    if number not in accepted:
        raise ValueError(f"{name} must be {described}, not {number}")
    return number


def _data(name: str, value: Any, length: int | None = None, most: int | None = None) -> bytes:
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    value = bytes(value)
    if length is not None and len(value) != length:
        raise ValueError(f"{name} must be {length} bytes, not {len(value)}")
    if most is not None and len(value) > most:
        raise ValueError(f"{name} must be at most {most} bytes, not {len(value)}")
    return value


def _buffer(data: bytes) -> ctypes.Array[ctypes.c_uint8]:
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")


_USER_WORDS = range(H4150_FIRST_USER_WORD, H4150_LAST_USER_WORD + 1)
_WRITABLE_WORDS = range(H4150_FIRST_WRITABLE_WORD, H4150_LAST_USER_WORD + 1)
_EM4469_READABLE = {b for b in range(256) if em4469_readable(b)}
_EM4469_WRITABLE = {b for b in range(256) if em4469_writable(b)}

# The library takes the device from $KESTREL_COMn at PortOpen: opens hold this
# lock so that one Reader's device= never reaches another Reader's open.
_open_lock = threading.Lock()


def _new_open_lock() -> None:
    # A child of fork() has only the forking thread: an open in progress in
    # another thread would hold the lock there for ever.
    global _open_lock
    _open_lock = threading.Lock()


os.register_at_fork(after_in_child=_new_open_lock)


def _device_of(port: int) -> str:
    """The device the library opens for COM `port` (the same rule as the library)."""
    return os.environ.get(f"KESTREL_COM{port}") or f"/dev/ttyS{port - 1}"


def _open(lib: ctypes.CDLL, port: int, baud: int, device: str | None) -> tuple[int, int, str]:
    """PortOpen with $KESTREL_COMn set to `device` for the call only."""
    name = f"KESTREL_COM{port}"
    with _open_lock:
        before = os.environ.get(name)
        if device is not None:
            os.environ[name] = device
        try:
            opened = _device_of(port)
            ctypes.set_errno(0)
            handle = lib.PortOpen(port - 1, baud)
            return handle, ctypes.get_errno(), opened
        finally:
            if device is not None:
                if before is None:
                    del os.environ[name]
                else:
                    os.environ[name] = before


_NAME = re.compile(r"[A-Za-z0-9_-]+(\.[A-Za-z0-9_-]+)*\.?")
_IPV6 = re.compile(r"[0-9A-Fa-f.]*:[0-9A-Fa-f:.]*(%[A-Za-z0-9_.-]+)?")


def _url_problem(device: str) -> str | None:
    """What is wrong with a tcp://, socket:// or rfc2217:// name, in the
    library's words (kestrelctl's rule); None when it is a device path or
    well formed."""
    scheme = next((s for s in ("tcp://", "socket://", "rfc2217://") if device.startswith(s)), None)
    if scheme is None:
        return None
    rest = device[len(scheme):]
    if rest.startswith("["):
        close = rest.find("]")
        if close < 0:
            return "no ']' after the IPv6 address"
        if rest[close + 1 : close + 2] != ":":
            return "no :PORT after the host"
        if not _IPV6.fullmatch(rest[1:close]) or len(rest[1:close]) < 2:
            return "the address in [ ] is not an IPv6 address"
        port = rest[close + 2 :]
    else:
        host, colon, port = rest.partition(":")
        if not colon:
            return "no :PORT after the host"
        if not _NAME.fullmatch(host) or len(host.rstrip(".")) > 253:
            return "the host is not a name or an IPv4 address (an IPv6 one goes in [ ])"
    if not re.fullmatch(r"[1-9][0-9]{0,4}", port) or int(port) > 65535:
        return "the port is not a number from 1 to 65535 (and nothing after it)"
    return None


def _open_failed(port: int, baud: int, device: str, err: int) -> OSError:
    where = f"COM{port} at {baud} baud"
    if not err:
        return OSError(f"cannot open {device} ({where}): {meaning('PortOpen', NO_PORT)}")
    problem = _url_problem(device) if err == errno.EINVAL else None
    if problem is not None:
        return OSError(
            err,
            f"malformed URL: {problem} (write tcp://HOST:PORT or rfc2217://HOST:PORT) ({where})",
            device,
        )
    reason = os.strerror(err)
    if err == errno.EACCES:
        reason += "; on Debian, join the dialout group (or give the device a udev rule)"
    elif err in (errno.EBUSY, errno.EWOULDBLOCK):
        reason += "; another program (or another Reader) has the port open"
    # OSError(errno, ...) becomes PermissionError, FileNotFoundError and so on.
    return OSError(err, f"{reason} ({where})", device)


class Reader:
    """The reader on COM `port`, 1 to 8 (the number an operator sees, as in
    kestrelctl; the library's port number is port - 1), at `baud`.

    COMn is the device in $KESTREL_COMn, else /dev/ttyS(n-1); `device` names
    the device for this open only (the environment is left as it was).

    The port is opened at once; a failed open raises OSError with the
    system's errno (PermissionError, FileNotFoundError, BlockingIOError when
    the port is in use, ...). Use the Reader as a context manager or call
    close(). Methods take and return bytes, check their arguments (ValueError,
    or TypeError for a wrong type) before any I/O, and raise ReaderError for a
    non-zero result. A Reader may be shared by threads: each call holds the
    Reader's lock, so calls on it run one at a time.

    A Reader works only in the process that opened it: after os.fork() the
    child's copy raises ForeignProcessError for every call, and its close()
    or finaliser only forgets the port (closing it would drop the parent's
    exclusive hold on the line). Open a new Reader in the child instead.
    """

    def __init__(self, port: int = 1, baud: int = 9600, device: PathLike | None = None) -> None:
        self.handle = NO_PORT
        self._pid = os.getpid()
        self._lock = threading.RLock()
        self.port = _number("port", port, range(1, PORT_COUNT + 1), f"from 1 to {PORT_COUNT}")
        self.baud = _number("baud", baud, range(1, 2**32), "from 1 to 4294967295")
        chosen = None
        if device is not None:
            if not isinstance(device, (str, os.PathLike)) or not os.fspath(device):
                raise ValueError("device must be a non-empty path")
            chosen = os.fsdecode(os.fspath(device))
        self._lib = _library.get()
        handle, err, self.device = _open(self._lib, self.port, self.baud, chosen)
        if handle < 0:
            raise _open_failed(self.port, self.baud, self.device, err)
        self.handle = handle

    # ---- lifetime ----------------------------------------------------------
    @property
    def is_open(self) -> bool:
        """True until close()."""
        return self.handle >= 0

    def close(self) -> None:
        """Close the port (sends nothing; the RF field stays as it is). A second
        close does nothing. In a process other than the one that opened it,
        the Reader only lets go of the port: the opener's port stays open."""
        if not self._own_process():
            # Not the lock either: a thread of the parent may have held it at
            # the fork, and no thread here will ever let it go.
            self.handle = NO_PORT
            return
        with self._lock:
            if self.handle >= 0:
                handle, self.handle = self.handle, NO_PORT
                self._check("PortClose", *self._errno_of(self._lib.PortClose, handle))

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "handle", NO_PORT) >= 0:
                self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = f"open, handle {self.handle}" if self.is_open else "closed"
        device = getattr(self, "device", "?")
        return f"<kestrel.Reader COM{self.port} {device!r} {self.baud} baud, {state}>"

    # ---- plumbing ----------------------------------------------------------
    @staticmethod
    def _check(operation: str, code: int, err: int = 0) -> None:
        if code != 0:
            raise ReaderError(operation, code, err)

    @staticmethod
    def _errno_of(function: Any, *args: Any) -> tuple[int, int]:
        """The call's result and the errno it left (0 when it left none).
        ctypes keeps a per-thread copy of errno that it swaps in around the
        call (use_errno), so nothing between the call and the read can
        overwrite it."""
        ctypes.set_errno(0)
        code = function(*args)
        return code, ctypes.get_errno()

    def _own_process(self) -> bool:
        return os.getpid() == getattr(self, "_pid", None)

    def _handle(self) -> int:
        if self.handle < 0:
            raise ValueError("the reader is closed")
        return self.handle

    def _refuse_foreign_process(self) -> None:
        if not self._own_process():
            raise ForeignProcessError(
                f"this Reader (COM{self.port}, {self.device}) was opened by process {self._pid}, not "
                f"this one ({os.getpid()}): after a fork, open a new Reader in the child")

    def _call(self, name: str, *args: Any) -> None:
        self._refuse_foreign_process()
        with self._lock:
            self._check(name, *self._errno_of(getattr(self._lib, name), self._handle(), *args))

    def _read(self, name: str, count: int, *args: Any) -> bytes:
        self._refuse_foreign_process()
        out = (ctypes.c_uint8 * max(count, 1))()
        with self._lock:
            self._check(name, *self._errno_of(getattr(self._lib, name), self._handle(), *args, out))
        return bytes(out)[:count]

    # ---- reader control ----------------------------------------------------
    def rf_on(self) -> None:
        """Switch the reader's RF field on (PowerOn). Tag commands need it."""
        self._call("PowerOn")

    def rf_off(self) -> None:
        """Switch the RF field off (PowerOff)."""
        self._call("PowerOff")

    def status(self) -> None:
        """Check that the reader answers (get_status). It sends the same command
        as rf_off: the field is off afterwards."""
        self._call("get_status")

    def beep(self, byte: int) -> None:
        """Make the reader beep (dv_beep); `byte` 0..255 goes to the reader as it is."""
        self._call("dv_beep", _number("byte", byte, range(256), "from 0 to 255"))

    # ---- H4150 words -------------------------------------------------------
    def h4150_read(self, word: int) -> bytes:
        """User word 3..31 as 4 bytes (rd_h4150_block). A refusal by the reader
        raises ReaderError with the reader's own status as its code."""
        word = _number("word", word, _USER_WORDS, f"from {_USER_WORDS[0]} to {_USER_WORDS[-1]}")
        return self._read("rd_h4150_block", 4, word)

    def h4150_write(self, word: int, data: Bytes) -> None:
        """Write word 2..31 with 4 bytes (write_h4150_block); not read back."""
        word = _number("word", word, _WRITABLE_WORDS, f"from {_WRITABLE_WORDS[0]} to {_WRITABLE_WORDS[-1]}")
        self._call("write_h4150_block", word, _buffer(_data("data", data, 4)))

    def h4150_sn(self) -> bytes:
        """The tag's serial number, 4 bytes (rdsn_h4150)."""
        return self._read("rdsn_h4150", 4)

    def h4150_id(self) -> bytes:
        """The tag's identification, 4 bytes (rdid_h4150)."""
        return self._read("rdid_h4150", 4)

    def h4150_pw(self) -> bytes:
        """The protection word, word 1 (rdpw_h4150)."""
        return self._read("rdpw_h4150", 4)

    def h4150_cw(self) -> bytes:
        """The control word, word 2 (rdcw_h4150)."""
        return self._read("rdcw_h4150", 4)

    def h4150_write_pw(self, data: Bytes) -> None:
        """Write the protection word with 4 bytes (write_h4150_ptword)."""
        self._call("write_h4150_ptword", _buffer(_data("data", data, 4)))

    def h4150_write_cw(self, data: Bytes) -> None:
        """Write the control word with 4 bytes (write_h4150_ctword)."""
        self._call("write_h4150_ctword", _buffer(_data("data", data, 4)))

    def h4150_login(self, password: Bytes) -> None:
        """Present the 4-byte password to the tag in the field (csc_h4150)."""
        self._call("csc_h4150", _buffer(_data("password", password, 4)))

    def h4150_passwd(self, old: Bytes, new: Bytes) -> None:
        """Send `old` then `new`, 4 bytes each, with the change-password command
        (write_h4150_password). Which one the tag takes as the current password
        is the reader's rule."""
        self._call("write_h4150_password", _buffer(_data("old", old, 4)), _buffer(_data("new", new, 4)))

    # ---- H4150 bytes and ranges -------------------------------------------
    def h4150_write_byte(self, word: int, index: int, value: int) -> None:
        """Set byte `index` 0..3 of user word 3..31 to `value` (write_byte: the
        word is read, changed and written back)."""
        word = _number("word", word, _USER_WORDS, f"from {_USER_WORDS[0]} to {_USER_WORDS[-1]}")
        index = _number("index", index, range(4), "from 0 to 3")
        value = _number("value", value, range(256), "from 0 to 255")
        self._call("write_byte", word, index, value)

    def h4150_read_buffer(self, start: int, length: int) -> bytes:
        """`length` (1 or more) bytes of the 116-byte user area from byte address
        `start` (read_h4150_buffer: word by word)."""
        start = _number("start", start, range(H4150_USER_BYTES), f"from 0 to {H4150_USER_BYTES - 1}")
        most = H4150_USER_BYTES - start
        length = _number("length", length, range(1, most + 1), f"from 1 to {most}")
        return self._read("read_h4150_buffer", length, start, length)

    def h4150_write_buffer(self, start: int, data: Bytes) -> None:
        """Write `data` (1 or more bytes) into the user area at byte address
        `start` (write_h4150_buffer). Partly covered words are read first and
        keep their other bytes. If a word write fails, the words before it
        stay written (ReaderError code 3)."""
        start = _number("start", start, range(H4150_USER_BYTES), f"from 0 to {H4150_USER_BYTES - 1}")
        data = _data("data", data, most=H4150_USER_BYTES - start)
        if not data:
            raise ValueError("data must hold at least one byte")
        self._call("write_h4150_buffer", start, len(data), _buffer(data))

    # ---- reader EEPROM ----------------------------------------------------
    def eeprom_read(self, block: int, offset: int, count: int) -> bytes:
        """`count` bytes of the reader's EEPROM block 0..31 from `offset`
        (read_eep_buffer); offset + count is at most 8."""
        block = _number("block", block, range(EEPROM_BLOCKS), f"from 0 to {EEPROM_BLOCKS - 1}")
        offset = _number("offset", offset, range(EEPROM_BLOCK_SIZE + 1), f"from 0 to {EEPROM_BLOCK_SIZE}")
        most = EEPROM_BLOCK_SIZE - offset
        count = _number("count", count, range(most + 1), f"from 0 to {most}")
        return self._read("read_eep_buffer", count, block, offset, count)

    def eeprom_write(self, block: int, offset: int, data: Bytes) -> None:
        """Write `data` into the reader's EEPROM block 0..31 at `offset`
        (write_eep_buffer); offset + len(data) is at most 8."""
        block = _number("block", block, range(EEPROM_BLOCKS), f"from 0 to {EEPROM_BLOCKS - 1}")
        offset = _number("offset", offset, range(EEPROM_BLOCK_SIZE + 1), f"from 0 to {EEPROM_BLOCK_SIZE}")
        data = _data("data", data, most=EEPROM_BLOCK_SIZE - offset)
        self._call("write_eep_buffer", block, offset, len(data), _buffer(data))

    # ---- EM4469 and H4100 -------------------------------------------------
    def em4469_read(self, block: int) -> bytes:
        """EM4469 block 0, 1 or 4..15 as 4 bytes (Em4469_ReadBlock)."""
        return self._read("Em4469_ReadBlock", 4, self._em4469_readable(block))

    def em4469_write(self, block: int, data: Bytes) -> None:
        """Write EM4469 block 2 or 4..15 with 4 bytes (Em4469_WriteBlock; block 2
        is the login password)."""
        block = _number("block", block, _EM4469_WRITABLE, f"{EM4469_PASSWORD_BLOCK} or {self._data_blocks()}")
        self._call("Em4469_WriteBlock", block, _buffer(_data("data", data, 4)))

    def em4469_login(self, password: Bytes) -> None:
        """Log in to the EM4469 tag in the field with its 4-byte password (Em4469_Login)."""
        self._call("Em4469_Login", _buffer(_data("password", password, 4)))

    def h4100_read(self) -> bytes:
        """The H4100 tag's four bytes (read_h4100)."""
        return self._read("read_h4100", 4)

    @staticmethod
    def _data_blocks() -> str:
        return f"from {EM4469_FIRST_DATA_BLOCK} to {EM4469_LAST_DATA_BLOCK}"

    def _em4469_readable(self, block: int) -> int:
        return _number("block", block, _EM4469_READABLE, f"0, 1 or {self._data_blocks()}")

    # ---- tags that come and go ---------------------------------------------
    def watch(
        self,
        tag: str = "h4100",
        block: int | None = None,
        interval: float = 0.2,
        polls: int | None = None,
    ) -> Iterator[TagEvent]:
        """Poll for a tag and yield a TagEvent when one arrives or leaves.

        tag:      "h4100" (read_h4100) or "em4469" (Em4469_ReadBlock of `block`,
                  which is then required: 0, 1 or 4..15)
        interval: seconds from the start of one poll to the start of the next
        polls:    stop after this many polls (None: until the caller stops)

        A poll that fails (no tag, no reply) is a miss; a tag leaves after two
        misses in a row, so one failed read is no departure. A different tag
        read in place of the present one is a departure plus an arrival.
        When the reader goes away (the line hung up, the device vanished, the
        connection was reset or closed, the handle is no longer open: see
        ReaderError.reader_lost), the poll's ReaderError is raised at once,
        with its errno. Other errors (a closed Reader) are raised too. Each
        poll holds the lock only for its read, so other calls on the Reader
        can run in between.

        On a kestreld:NAME?shared port the watch does not poll: it subscribes
        to kestreld's events for NAME (its watch and interval are kestreld's
        config; `interval` and `polls` do not apply, polls must be None), and
        a reader kestreld lost raises its ReaderError in the same way. A
        reader kestreld does not have or does not watch for this tag and
        block raises OSError. A held kestreld:NAME port polls as above: while
        this Reader holds the reader, kestreld's own watch is paused.
        """
        if tag == "h4100":
            if block is not None:
                raise ValueError("an H4100 watch takes no block")
            read = self.h4100_read
        elif tag == "em4469":
            if block is None:
                raise ValueError("an EM4469 watch needs a block")
            number = self._em4469_readable(block)
            read = lambda: self.em4469_read(number)  # noqa: E731
        else:
            raise ValueError(f'tag must be "h4100" or "em4469", not {tag!r}')
        if isinstance(interval, bool) or not isinstance(interval, (int, float)) or not interval >= 0:
            raise ValueError("interval must be a number of seconds, 0 or more")
        if polls is not None:
            polls = _number("polls", polls, range(0, 2**63), "0 or more")
        name = _kestreld.reader_name(self.device)
        if name is not None and self.device.endswith("?shared"):
            if polls is not None:
                raise ValueError("polls does not apply to a kestreld watch")
            watch = "h4100" if tag == "h4100" else f"em4469 {block}"
            operation = "read_h4100" if tag == "h4100" else "Em4469_ReadBlock"
            return self._subscribed(_kestreld.Subscription(name, watch, self.baud), operation)
        return self._watch(read, float(interval), polls)

    def _subscribed(self, subscription: _kestreld.Subscription, operation: str) -> Iterator[TagEvent]:
        try:
            for kind, data, when, dropped, _ in subscription.events():
                yield TagEvent(kind, data, when, dropped)
        except _kestreld.Lost as e:
            raise ReaderError(operation, 1, e.errno) from None
        finally:
            subscription.close()

    def _watch(self, read: Any, interval: float, polls: int | None) -> Iterator[TagEvent]:
        present: bytes | None = None
        missed = 0
        done = 0
        due = time.monotonic()
        while polls is None or done < polls:
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            # A poll that overran (a 1000 ms wait for no reply) starts the next
            # interval from now rather than polling to catch up.
            due = max(due + interval, time.monotonic())
            try:
                data: bytes | None = read()
            except ReaderError as e:
                if e.reader_lost:
                    raise
                data = None
            done += 1
            now = datetime.now(timezone.utc)
            if data is None:
                missed += 1
                if present is not None and missed == 2:
                    yield TagEvent("left", present, now)
                    present = None
                continue
            missed = 0
            if data == present:
                continue
            if present is not None:
                yield TagEvent("left", present, now)
            present = data
            yield TagEvent("arrived", data, now)
