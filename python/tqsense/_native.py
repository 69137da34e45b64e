"""The library's C interface, declared for ctypes, and the lock that makes callers take turns.

The library is looked for beside this package first (where a wheel puts it), then at the path in
the environment variable TQSENSE_LIBRARY, then by its installed name through the system's loader.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from ctypes import POINTER, c_float, c_int32, c_uint8, c_uint16, c_uint32

# The library keeps one state for the process and takes no locks: every call of it, from any
# thread, is made while holding this lock. Reentrant, so that a serial callback that calls the
# library again gets the library's own refusal instead of a deadlock.
LOCK = threading.RLock()

LIBRARY_NAME = "tqsense.dll" if sys.platform == "win32" else "libtqsense.so.1"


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


def candidates() -> list[str]:
    """Where the library is looked for, in order."""
    found = [os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)]
    explicit = os.environ.get("TQSENSE_LIBRARY")
    if explicit:
        found.append(explicit)
    found.append(LIBRARY_NAME)  # the system's loader
    return found


def _load(path: str) -> ctypes.CDLL:
    if os.path.dirname(path):
        if not os.path.exists(path):
            raise OSError(f"{path}: no such file")
        if sys.platform == "win32":
            # A DLL given by path is loaded with its folder searched for what it needs.
            os.add_dll_directory(os.path.dirname(os.path.abspath(path)))
    return ctypes.CDLL(path)


def library() -> ctypes.CDLL:
    """The library, loaded on first use, with the prototypes of the functions used here. Raises
    OSError naming every place it tried when none holds a library that loads."""
    global _library
    with LOCK:
        if _library is None:
            tried = []
            for path in candidates():
                try:
                    loaded = _load(path)
                    break
                except OSError as failure:
                    tried.append(f"  {path}: {failure}")
            else:
                raise OSError("cannot load the tqsense library; tried:\n" + "\n".join(tried))
            for name, (restype, argtypes) in _PROTOTYPES.items():
                function = getattr(loaded, name)
                function.restype = restype
                function.argtypes = argtypes
            _library = loaded
        return _library


def loaded() -> bool:
    return _library is not None


def last_error() -> tuple[int, bool]:
    """The code of the last failure and whether it is a system (or serial-callback) code."""
    is_system = c_uint8()
    code = library().TQ_GetDetailedError(ctypes.byref(is_system))
    return code, bool(is_system.value)
