"""Finding libkestrel.so.1 and declaring its 27 functions for ctypes."""

import ctypes
import os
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


def candidates():
    """Where the library is looked for, in order: $KESTREL_LIBRARY alone when it
    is set, else the package's own folder, then the system's search path."""
    chosen = os.environ.get("KESTREL_LIBRARY")
    if chosen:
        return [chosen]
    return [str(Path(__file__).resolve().parent / SONAME), SONAME]


def load():
    tried = []
    for path in candidates():
        if os.sep in path and not os.path.exists(path):
            tried.append(f"{path} (missing)")
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path} ({e})")
            continue
        for name, (restype, argtypes) in SIGNATURES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        return lib
    raise OSError("kestrel: cannot load the library; tried " + "; ".join(tried))
