"""A serial line of the host's, handed to the library as its SerialCallbacks.

The line is a pyserial port (or any object with its read, write, reset_input_buffer and timeout).
The library calls the three functions on the caller's thread while one of its calls runs. No
exception may cross back into the library: each becomes a non-zero status, which the library
reports as a system code, and is kept here, to be chained to the Error or, for a KeyboardInterrupt,
raised again once the call returns.
"""

from __future__ import annotations

import ctypes
import errno
import sys

import serial as pyserial

from tqsense import _native
from tqsense.errors import Error

BAUD_RATE = 115200

# The statuses the callbacks return when the port itself has none to give, in the system's codes.
if sys.platform == "win32":
    SERIAL_TIMEOUT, SERIAL_FAILURE = 1460, 31  # ERROR_TIMEOUT, ERROR_GEN_FAILURE
else:
    SERIAL_TIMEOUT, SERIAL_FAILURE = errno.ETIMEDOUT, errno.EIO


class SerialLine:
    """The SerialCallbacks record over one port; closes the port at the end if it opened it."""

    def __init__(self, port, owned: bool) -> None:
        self._port = port
        self._owned = owned
        self._timeout: float | None = None
        # The failure a callback of the current request turned into a status, and a
        # KeyboardInterrupt or SystemExit caught in a callback, to be raised once the library
        # has returned.
        self.exception: Exception | None = None
        self._interrupt: BaseException | None = None
        # The library keeps a pointer to the record and calls through it at every request: the
        # record and the three function objects must live as long as this line.
        self._functions = (
            _native.BeforeRequest(self._before_request),
            _native.ReadBytes(self._read_byte),
            _native.WriteBytes(self._write_frame),
        )
        self.callbacks = _native.SerialCallbacks(
            ctypes.sizeof(_native.SerialCallbacks), *self._functions
        )

    @classmethod
    def open(cls, path: str) -> SerialLine:
        try:
            port = pyserial.Serial(path, baudrate=BAUD_RATE, timeout=5.0)
        except OSError as failure:  # pyserial's SerialException is one
            raise Error(_status_of(failure), is_system=True) from failure
        return cls(port, owned=True)

    def close(self) -> None:
        if self._owned:
            self._port.close()

    def take_interrupt(self) -> BaseException | None:
        interrupt, self._interrupt = self._interrupt, None
        return interrupt

    def _guarded(self, action) -> int:
        # Nothing may unwind through the library.
        try:
            return action()
        except Exception as failure:
            self.exception = failure
            return _status_of(failure)
        except BaseException as interrupt:
            self._interrupt = interrupt
            return SERIAL_FAILURE

    def _before_request(self) -> int:
        self.exception = None
        return self._guarded(self._discard_stale_input)

    def _discard_stale_input(self) -> int:
        self._port.reset_input_buffer()
        return 0

    def _read_byte(self, buffer, count, reserved, timeout_seconds: float) -> int:
        return self._guarded(lambda: self._read_into(buffer, timeout_seconds))

    def _read_into(self, buffer, timeout_seconds: float) -> int:
        if timeout_seconds != self._timeout:
            self._port.timeout = self._timeout = timeout_seconds
        byte = self._port.read(1)
        if not byte:
            return SERIAL_TIMEOUT
        buffer[0] = byte[0]
        return 0

    def _write_frame(self, frame, length) -> int:
        return self._guarded(lambda: self._write(ctypes.string_at(frame, length[0])))

    def _write(self, frame: bytes) -> int:
        self._port.write(frame)
        return 0


def _status_of(failure: Exception) -> int:
    """The system's code of a failure (the Windows one where there is one), else SERIAL_FAILURE."""
    code = getattr(failure, "winerror", None) or getattr(failure, "errno", None)
    return code if isinstance(code, int) and code > 0 else SERIAL_FAILURE
