"""Python binding of libkestrel, the library for the low-frequency RFID reader.

    import kestrel
    with kestrel.Reader(port=1) as r:      # COM1 .. COM8, as in kestrelctl
        r.rf_on()
        data = r.h4150_read(5)             # b'\\x05\\xfaE\\xc5'

kestrel.lib is the library itself (ctypes, with the exact argument and result
types of kestrel.h): kestrel.lib.PortOpen(0, 9600) and so on, unchecked.
The library is found through $KESTREL_LIBRARY, else libkestrel.so.1 in this
package's folder, else the system's search path. It is loaded by the first
call that needs it, so importing this package needs no library. The result-code
table is read at import: the package's own copy, or library/result_codes.tsv of
the source checkout the package sits in (PYTHONPATH=bindings/python).
"""

from __future__ import annotations

import ctypes
from typing import TYPE_CHECKING, Any, Union

from . import _library
from .ports import list_ports
from .ranges import *  # noqa: F401,F403
from .ranges import __all__ as _ranges
from .reader import LOST_READER, ForeignProcessError, Reader, ReaderError, TagEvent
from .result_codes import describe, meaning, reason

if TYPE_CHECKING:
    lib: ctypes.CDLL

__version__ = "1.0.0"


def __getattr__(name: str) -> Any:
    if name == "lib":
        return _library.get()
    raise AttributeError(f"module 'kestrel' has no attribute {name!r}")


# The codec's count is 16-bit (the library cuts wider counts), so longer data
# goes through in pieces.
_CHUNK = 0xFFFF


def to_hex(data: Union[bytes, bytearray, memoryview]) -> str:
    """Upper-case hex text of data (HexToAsc)."""
    lib = _library.get()
    data = bytes(data)
    text = []
    for at in range(0, len(data), _CHUNK):
        piece = data[at : at + _CHUNK]
        out = ctypes.create_string_buffer(2 * len(piece))
        lib.HexToAsc((ctypes.c_uint8 * len(piece)).from_buffer_copy(piece), out, len(piece))
        text.append(out.raw.decode("ascii"))
    return "".join(text)


def from_hex(text: Union[str, bytes, bytearray]) -> bytes:
    """The bytes of hex text, either case (AscToHex); ValueError if it is not hex."""
    lib = _library.get()
    raw = text.encode("ascii") if isinstance(text, str) else bytes(text)
    if len(raw) % 2:
        raise ValueError("hex text needs two digits per byte")
    data = bytearray()
    for at in range(0, len(raw), 2 * _CHUNK):
        piece = raw[at : at + 2 * _CHUNK]
        out = (ctypes.c_uint8 * max(len(piece) // 2, 1))()
        if lib.AscToHex(piece, out, len(piece) // 2) != 0:
            raise ValueError(describe("AscToHex", 1))
        data += bytes(out)[: len(piece) // 2]
    return bytes(data)


__all__ = [
    "Reader",
    "ReaderError",
    "ForeignProcessError",
    "LOST_READER",
    "TagEvent",
    "list_ports",
    "lib",
    "meaning",
    "describe",
    "reason",
    "to_hex",
    "from_hex",
    *_ranges,
]
