"""Finding libkestrel.so.1 and declaring its 27 functions for ctypes.

Nothing is loaded at import: the first call that needs the library loads it
(get()), so `import kestrel` works on a machine without it."""

from __future__ import annotations

import ctypes
import os
import threading
from ctypes import POINTER, c_char_p, c_int32, c_uint8, c_uint16, c_uint32
from pathlib import Path

SONAME = "libkestrel.so.1"

_bytes = POINTER(c_uint8)

# name: (restype, argtypes), exactly as kestrel.h declares them.
SIGNATURES = {
    "PortOpen": (c_int32, [c_uint32, c_uint32]),
    "PortClose": (c_int32, [c_int32]),
    "HexToAsc": (c_uint16, [_bytes, c_char_p, c_uint32]),
    "AscToHex": (c_uint16, [c_char_p, _bytes, c_uint32]),
    "PowerOn": (c_uint16, [c_int32]),
    "PowerOff": (c_uint16, [c_int32]),
    "get_status": (c_uint16, [c_int32]),
    "dv_beep": (c_uint16, [c_int32, c_uint32]),
    "rd_h4150_block": (c_uint16, [c_int32, c_uint32, _bytes]),
    "rdsn_h4150": (c_uint16, [c_int32, _bytes]),
    "rdid_h4150": (c_uint16, [c_int32, _bytes]),
    "rdpw_h4150": (c_uint16, [c_int32, _bytes]),
    "rdcw_h4150": (c_uint16, [c_int32, _bytes]),
    "csc_h4150": (c_uint16, [c_int32, _bytes]),
    "write_h4150_password": (c_uint16, [c_int32, _bytes, _bytes]),
    "write_h4150_block": (c_uint16, [c_int32, c_uint32, _bytes]),
    "write_h4150_ptword": (c_uint16, [c_int32, _bytes]),
    "write_h4150_ctword": (c_uint16, [c_int32, _bytes]),
    "write_byte": (c_uint16, [c_int32, c_uint32, c_uint32, c_uint32]),
    "write_h4150_buffer": (c_uint16, [c_int32, c_uint32, c_uint32, _bytes]),
    "read_h4150_buffer": (c_uint16, [c_int32, c_uint32, c_uint32, _bytes]),
    "read_eep_buffer": (c_uint16, [c_int32, c_uint32, c_uint32, c_uint32, _bytes]),
    "write_eep_buffer": (c_uint16, [c_int32, c_uint32, c_uint32, c_uint32, _bytes]),
    "Em4469_ReadBlock": (c_uint16, [c_int32, c_uint32, _bytes]),
    "Em4469_WriteBlock": (c_uint16, [c_int32, c_uint32, _bytes]),
    "Em4469_Login": (c_uint16, [c_int32, _bytes]),
    "read_h4100": (c_uint16, [c_int32, _bytes]),
}


def candidates() -> list[str]:
    """Where the library is looked for, in order: $KESTREL_LIBRARY alone when it
    is set, else the package's own folder, then the system's search path."""
    chosen = os.environ.get("KESTREL_LIBRARY")
    if chosen:
        return [chosen]
    return [str(Path(__file__).resolve().parent / SONAME), SONAME]


def load() -> ctypes.CDLL:
    """Load the library from the first place that has it and declare its exports.

    Raises OSError naming every place tried when none has it, and OSError
    naming the file and the first missing function when what loaded is not
    libkestrel (KESTREL_LIBRARY=libc.so.6, say)."""
    tried = []
    for path in candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(f"{path} (missing)")
            continue
        try:
            # use_errno: PortOpen leaves errno saying why it failed.
            lib = ctypes.CDLL(path, use_errno=True)
        except OSError as e:
            tried.append(f"{path} ({e})")
            continue
        missing = [name for name in SIGNATURES if not hasattr(lib, name)]
        if missing:
            # Another library under the name (libc, an old build): say which.
            more = ""
            if len(missing) > 1:
                more = f" (and {len(missing) - 1} more of the {len(SIGNATURES)} functions)"
            raise OSError(f"kestrel: {path} was loaded but is not libkestrel: it has no {missing[0]}{more}")
        for name, (restype, argtypes) in SIGNATURES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        return lib
    raise OSError("kestrel: cannot load the library; tried " + "; ".join(tried))


_loaded: ctypes.CDLL | None = None
_loading = threading.Lock()


def _new_loading_lock() -> None:
    global _loading
    _loading = threading.Lock()  # a child of fork() has no thread loading


os.register_at_fork(after_in_child=_new_loading_lock)


def get() -> ctypes.CDLL:
    """The library, loaded at the first call. A failure is not remembered: the
    next call looks again (after $KESTREL_LIBRARY was set, say)."""
    global _loaded
    if _loaded is None:
        with _loading:
            if _loaded is None:
                _loaded = load()
    return _loaded
