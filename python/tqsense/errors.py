"""The library's failures and warnings, raised and issued with their codes."""

from __future__ import annotations

import ctypes
import errno
import os
import sys

from tqsense import _header
from tqsense._header import (
    ERR_BAD_ARGUMENT,
    ERR_BAD_REPLY,
    ERR_NO_REFRESH_RATE,
    ERR_NOT_STARTED,
    ERR_TIMEOUT,
    WARN_ALREADY_STARTED,
    WARN_DEVICE_STATUS_1,
    WARN_DEVICE_STATUS_2,
    WARN_NO_REFRESH,
)

#: Library codes from this value up are warnings: the call ran and its outputs are written.
FIRST_WARNING = _header.FIRST_WARNING


#: What a system code of the instrument on USB (Linux, no serial line) asks of the user.
USB_HINTS = {
    errno.ENOENT: "no instrument found on USB: set TQSENSE_USB=VID:PID to its USB IDs in hex "
    "(lsusb shows them), and install libusb-1.0-0",
    errno.EINVAL: "TQSENSE_USB must read VID:PID or VID:PID,secondary=VID:PID, in hex",
    errno.EACCES: "no permission to open the instrument's USB device: install a udev rule for "
    "its IDs (README, Linux)",
    errno.EBUSY: "another program holds the instrument's USB interface",
    errno.ENODEV: "the instrument was unplugged: close the Instrument and open it again",
}


def describe(code: int, is_system: bool) -> tuple[str, str]:
    """The name and a sentence for a code of TQ_GetDetailedError: the header's text for a library
    code, the system's own for a system or serial-callback code."""
    if not is_system:
        return _header.CODES.get(code, ("unknown code", f"the library reported 0x{code:x}"))
    if sys.platform == "win32":
        return f"WinError {code}", ctypes.FormatError(code)
    return errno.errorcode.get(code, f"system code {code}"), os.strerror(code)


class _Report:
    """What the library reported: code, name, whether it is a system code, and a sentence."""

    def __init__(self, code: int, is_system: bool, hint: str = "") -> None:
        self.code = code
        self.is_system = is_system
        self.name, self.sentence = describe(code, is_system)
        self.hint = hint
        label = f"system code {code}" if is_system else f"0x{code:x}"
        super().__init__(f"{self.name} ({label}): {self.sentence}" + (f"; {hint}" if hint else ""))


class Error(_Report, Exception):
    """A call of the library failed; nothing was measured or written.

    `code` is the library's code (ERR_...) or, when `is_system` is true, the system's or the
    serial line's (an errno value such as ETIMEDOUT; on Windows a GetLastError code); `name` and
    `sentence` say it in words, and `hint`, for the instrument on USB under Linux, what to do
    (or ""). A failure of the serial line is chained as `__cause__`."""


class InstrumentWarning(_Report, UserWarning):
    """A call ran and delivered its values with a warning: steady light (WARN_NO_REFRESH, 60 Hz
    used), or the instrument's status 1 or 2. Carries `code`, `name`, `is_system` and `sentence`
    as Error does."""


class Cancelled(Exception):
    """The call was ended by Instrument.cancel() from another thread before it was done; nothing
    was measured. The reply the instrument still owes is drained before the next request."""


class OwedReplyWarning(UserWarning):
    """The line waits for the reply the instrument still owes to a request whose call ended early
    (Ctrl-C, a failed read, Instrument.cancel()), so that the reply is not taken for a later
    answer. Issued once per wait that lasts more than a second; Ctrl-C (again) leaves at once."""
