"""The library's C interface, declared for ctypes.

The library is found by the name in the environment variable TQSENSE_LIBRARY (a path, for example
build/native/libtqsense.so) or else by its installed name through the system's loader.
"""

from __future__ import annotations

import ctypes
import os
import sys
from ctypes import POINTER, c_float, c_int32, c_uint8, c_uint16, c_uint32


class DeviceInfo(ctypes.Structure):
    _fields_ = [
        ("modelCode", c_uint16),
        ("calibrationVersion", c_uint16),
        ("serialNumber", c_uint8 * 8),
    ]


# The exports and the host's serial functions are all cdecl, on 32-bit Windows too: CFUNCTYPE,
# never WINFUNCTYPE.
BeforeRequest = ctypes.CFUNCTYPE(c_int32)
ReadBytes = ctypes.CFUNCTYPE(c_int32, POINTER(c_uint8), POINTER(c_int32), c_int32, c_float)
WriteBytes = ctypes.CFUNCTYPE(c_int32, POINTER(c_uint8), POINTER(c_int32))


class SerialCallbacks(ctypes.Structure):
    """structSize must be ctypes.sizeof(SerialCallbacks): 16 on 32-bit Windows, 32 on x86-64."""

    _fields_ = [
        ("structSize", c_uint32),
        ("beforeRequest", BeforeRequest),
        ("readBytes", ReadBytes),
        ("writeBytes", WriteBytes),
    ]


_FLOAT_OUT = POINTER(c_float)
_PROTOTYPES = {
    "TQ_Startup": (c_uint8, [POINTER(DeviceInfo)]),
    "TQ_StartupComm": (c_uint8, [POINTER(DeviceInfo), POINTER(SerialCallbacks)]),
    "TQ_Shutdown": (None, []),
    "TQ_GetDetailedError": (c_uint32, [POINTER(c_uint8)]),
    "TQ_GetRefreshRate": (c_uint8, [_FLOAT_OUT]),
    "TQ_GetXYZEx": (c_uint8, [c_uint16, _FLOAT_OUT, _FLOAT_OUT, _FLOAT_OUT, c_uint8]),
    "TQ_GetReadings": (c_uint8, [c_uint32, POINTER(c_uint32), POINTER(c_uint32), c_uint8]),
    "TQ_ReadEEPROM": (c_uint8, [c_uint16, POINTER(c_uint8)]),
    "TQ_WriteEEPROM": (c_uint8, [c_uint16, c_uint8]),
}

_library: ctypes.CDLL | None = None


def library_name() -> str:
    explicit = os.environ.get("TQSENSE_LIBRARY")
    if explicit:
        return explicit
    return "tqsense.dll" if sys.platform == "win32" else "libtqsense.so.1"


def library() -> ctypes.CDLL:
    """The library, loaded on first use, with the prototypes of the functions used here."""
    global _library
    if _library is None:
        loaded = ctypes.CDLL(library_name())
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(loaded, name)
            function.restype = restype
            function.argtypes = argtypes
        _library = loaded
    return _library


def last_error() -> tuple[int, bool]:
    """The code of the last failure and whether it is a system (or serial-callback) code."""
    is_system = c_uint8()
    code = library().TQ_GetDetailedError(ctypes.byref(is_system))
    return code, bool(is_system.value)
