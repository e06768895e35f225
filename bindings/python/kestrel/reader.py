"""Reader: one open port, with checked arguments and exceptions."""

import ctypes
import operator
import os

from .result_codes import describe, meaning

NO_PORT = -13
USER_AREA = 116  # H4150 words 3..31, four bytes each


class ReaderError(Exception):
    """A library call returned a non-zero result.

    operation: the export's name, e.g. "rd_h4150_block"
    code:      its result (for some calls the reader's own status byte)
    message:   what the code means for that call
    """

    def __init__(self, operation, code):
        self.operation = operation
        self.code = code
        self.message = meaning(operation, code)
        super().__init__(describe(operation, code))


def _number(name, value, accepted, described):
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    value = operator.index(value)
    if value not in accepted:
        raise ValueError(f"{name} must be {described}, not {value}")
    return value


def _data(name, value, length=None, most=None):
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    value = bytes(value)
    if length is not None and len(value) != length:
        raise ValueError(f"{name} must be {length} bytes, not {len(value)}")
    if most is not None and len(value) > most:
        raise ValueError(f"{name} must be at most {most} bytes, not {len(value)}")
    return value


def _buffer(data):
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")


_EM4469_READABLE = {0, 1, *range(4, 16)}
_EM4469_WRITABLE = {2, *range(4, 16)}


class Reader:
    """The reader on COM `port`, 1 to 8 (the number an operator sees, as in
    kestrelctl; the library's port number is port - 1). COMn is the device in
    $KESTREL_COMn, else /dev/ttyS(n-1); `device` sets KESTREL_COMn first.

    Opens the port at once; use it as a context manager or call close().
    Methods take and return bytes, check their arguments (ValueError, or
    TypeError for a wrong type) before any I/O, and raise ReaderError for a
    non-zero result. Calls on one Reader must not overlap (one thread at a time).
    """

    def __init__(self, port=1, baud=9600, device=None):
        from . import lib

        self._lib = lib
        self.port = _number("port", port, range(1, 9), "from 1 to 8")
        self.baud = _number("baud", baud, range(1, 2**32), "from 1 to 4294967295")
        if device is not None:
            if not isinstance(device, (str, os.PathLike)) or not os.fspath(device):
                raise ValueError("device must be a non-empty path")
            os.environ[f"KESTREL_COM{self.port}"] = os.fspath(device)
        self.handle = NO_PORT
        handle = lib.PortOpen(self.port - 1, self.baud)
        if handle < 0:
            raise ReaderError("PortOpen", handle)
        self.handle = handle

    # ---- lifetime ----------------------------------------------------------
    def close(self):
        """Close the port (sends nothing; the RF field stays as it is)."""
        if self.handle >= 0:
            handle, self.handle = self.handle, NO_PORT
            self._check("PortClose", self._lib.PortClose(handle))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # ---- plumbing ----------------------------------------------------------
    def _check(self, operation, code):
        if code != 0:
            raise ReaderError(operation, code)

    def _open(self):
        if self.handle < 0:
            raise ValueError("the reader is closed")
        return self.handle

    def _call(self, name, *args):
        handle = self._open()
        self._check(name, getattr(self._lib, name)(handle, *args))

    def _read(self, name, count, *args):
        handle = self._open()
        out = (ctypes.c_uint8 * max(count, 1))()
        self._check(name, getattr(self._lib, name)(handle, *args, out))
        return bytes(out)[:count]

    # ---- reader control ----------------------------------------------------
    def rf_on(self):
        self._call("PowerOn")

    def rf_off(self):
        self._call("PowerOff")

    def status(self):
        """Check that the reader answers. Same command as rf_off: the field is off afterwards."""
        self._call("get_status")

    def beep(self, byte):
        self._call("dv_beep", _number("byte", byte, range(256), "from 0 to 255"))

    # ---- H4150 words -------------------------------------------------------
    def h4150_read(self, word):
        """User word 3..31 as 4 bytes."""
        return self._read("rd_h4150_block", 4, _number("word", word, range(3, 32), "from 3 to 31"))

    def h4150_write(self, word, data):
        """Write word 2..31 with 4 bytes."""
        word = _number("word", word, range(2, 32), "from 2 to 31")
        self._call("write_h4150_block", word, _buffer(_data("data", data, 4)))

    def h4150_sn(self):
        return self._read("rdsn_h4150", 4)

    def h4150_id(self):
        return self._read("rdid_h4150", 4)

    def h4150_pw(self):
        """The protection word, word 1."""
        return self._read("rdpw_h4150", 4)

    def h4150_cw(self):
        """The control word, word 2."""
        return self._read("rdcw_h4150", 4)

    def h4150_write_pw(self, data):
        self._call("write_h4150_ptword", _buffer(_data("data", data, 4)))

    def h4150_write_cw(self, data):
        self._call("write_h4150_ctword", _buffer(_data("data", data, 4)))

    def h4150_login(self, password):
        self._call("csc_h4150", _buffer(_data("password", password, 4)))

    def h4150_passwd(self, old, new):
        """Send old then new with the change-password command."""
        self._call("write_h4150_password", _buffer(_data("old", old, 4)), _buffer(_data("new", new, 4)))

    # ---- H4150 bytes and ranges -------------------------------------------
    def h4150_write_byte(self, word, index, value):
        word = _number("word", word, range(3, 32), "from 3 to 31")
        index = _number("index", index, range(4), "from 0 to 3")
        value = _number("value", value, range(256), "from 0 to 255")
        self._call("write_byte", word, index, value)

    def h4150_read_buffer(self, start, length):
        """length (1 or more) bytes of the 116-byte user area from byte address start."""
        start = _number("start", start, range(USER_AREA), "from 0 to 115")
        length = _number("length", length, range(1, USER_AREA - start + 1), f"from 1 to {USER_AREA - start}")
        return self._read("read_h4150_buffer", length, start, length)

    def h4150_write_buffer(self, start, data):
        """Write data (1 or more bytes) into the user area at byte address start."""
        start = _number("start", start, range(USER_AREA), "from 0 to 115")
        data = _data("data", data, most=USER_AREA - start)
        if not data:
            raise ValueError("data must hold at least one byte")
        self._call("write_h4150_buffer", start, len(data), _buffer(data))

    # ---- reader EEPROM ----------------------------------------------------
    def eeprom_read(self, block, offset, count):
        block = _number("block", block, range(32), "from 0 to 31")
        offset = _number("offset", offset, range(9), "from 0 to 8")
        count = _number("count", count, range(9 - offset), f"from 0 to {8 - offset}")
        return self._read("read_eep_buffer", count, block, offset, count)

    def eeprom_write(self, block, offset, data):
        block = _number("block", block, range(32), "from 0 to 31")
        offset = _number("offset", offset, range(9), "from 0 to 8")
        data = _data("data", data, most=8 - offset)
        self._call("write_eep_buffer", block, offset, len(data), _buffer(data))

    # ---- EM4469 and H4100 -------------------------------------------------
    def em4469_read(self, block):
        """Block 0, 1 or 4..15 as 4 bytes."""
        block = _number("block", block, _EM4469_READABLE, "0, 1 or from 4 to 15")
        return self._read("Em4469_ReadBlock", 4, block)

    def em4469_write(self, block, data):
        """Write block 2 or 4..15 with 4 bytes (block 2 is the login password)."""
        block = _number("block", block, _EM4469_WRITABLE, "2 or from 4 to 15")
        self._call("Em4469_WriteBlock", block, _buffer(_data("data", data, 4)))

    def em4469_login(self, password):
        self._call("Em4469_Login", _buffer(_data("password", password, 4)))

    def h4100_read(self):
        return self._read("read_h4100", 4)
