"""The library's failures and warnings, raised and issued with their codes."""

from __future__ import annotations

import ctypes
import errno
import os
import sys

ERR_NOT_STARTED = 0x10001
ERR_BAD_ARGUMENT = 0x10002
ERR_NO_REFRESH_RATE = 0x10003
ERR_BAD_REPLY = 0x10004
ERR_TIMEOUT = 0x10006
WARN_ALREADY_STARTED = 0x20001
WARN_DEVICE_STATUS_1 = 0x20002
WARN_DEVICE_STATUS_2 = 0x20003
WARN_NO_REFRESH = 0x20004

# Codes from here up are warnings: the call ran and its outputs are written.
FIRST_WARNING = 0x20000

_LIBRARY_CODES = {
    ERR_NOT_STARTED: ("ERR_NOT_STARTED", "the instrument is not started"),
    ERR_BAD_ARGUMENT: (
        "ERR_BAD_ARGUMENT",
        "the library refused an argument: a duration of 0, a missing output or an unacceptable "
        "serial callback record",
    ),
    ERR_NO_REFRESH_RATE: (
        "ERR_NO_REFRESH_RATE",
        "no refresh rate is known yet: measure it with refresh_rate() or take free-running "
        "readings first",
    ),
    ERR_BAD_REPLY: ("ERR_BAD_REPLY", "the instrument's reply was not the one asked for"),
    ERR_TIMEOUT: ("ERR_TIMEOUT", "the instrument did not answer in time"),
    WARN_ALREADY_STARTED: (
        "WARN_ALREADY_STARTED",
        "the instrument is already started in this process; the start-up was refused",
    ),
    WARN_DEVICE_STATUS_1: (
        "WARN_DEVICE_STATUS_1",
        "the instrument marked the measurement with status 1",
    ),
    WARN_DEVICE_STATUS_2: (
        "WARN_DEVICE_STATUS_2",
        "the instrument marked the refresh measurement with status 2; 60 Hz is used",
    ),
    WARN_NO_REFRESH: (
        "WARN_NO_REFRESH",
        "steady light: the display shows no refresh modulation; 60 Hz is used",
    ),
}

def describe(code: int, is_system: bool) -> tuple[str, str]:
    """The name and a sentence for a code of TQ_GetDetailedError."""
    if not is_system:
        return _LIBRARY_CODES.get(code, ("unknown code", f"the library reported 0x{code:x}"))
    if sys.platform == "win32":
        return f"WinError {code}", ctypes.FormatError(code)
    return errno.errorcode.get(code, f"system code {code}"), os.strerror(code)


class _Report:
    """What the library reported: code, name, whether it is a system code, and a sentence."""

    def __init__(self, code: int, is_system: bool) -> None:
        self.code = code
        self.is_system = is_system
        self.name, self.sentence = describe(code, is_system)
        label = f"system code {code}" if is_system else f"0x{code:x}"
        super().__init__(f"{self.name} ({label}): {self.sentence}")


class Error(_Report, Exception):
    """A call of the library failed; nothing was measured or written."""


class InstrumentWarning(_Report, UserWarning):
    """A call ran and delivered its values with a warning (steady light, instrument status)."""
