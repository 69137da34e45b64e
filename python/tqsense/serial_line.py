"""A serial line of the host's, handed to the library as its SerialCallbacks.

The line is a pyserial port (or any object with its read, write, reset_input_buffer and timeout).
The library calls the three functions on the caller's thread while one of its calls runs. No
exception may cross back into the library: each becomes a non-zero status, which the library
reports as a system code. A failure of the port itself (an OSError, such as pyserial's
SerialException, or a termios error) is kept here to be chained to the Error; any other exception (the host's own,
raised by its port object or by its signal handler, a KeyboardInterrupt, Instrument.cancel()) ends
the call and is raised again, itself, once the library has returned.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import select
import signal
import sys
import threading
import time
import warnings

from tqsense import _native
from tqsense._header import CMD_MEASURE, CMD_MEASURE_PERIOD, CMD_SCAN_LEVELS, FRAMING
from tqsense.errors import Cancelled, Error, OwedReplyWarning

BAUD_RATE = 115200

# Waits on the port are made in slices of this many seconds, so that Ctrl-C ends one at once.
SLICE_SECONDS = 0.1

# The longest a request frame may take to be written: a line whose far end has stopped reading
# fails the request after this, as a read that gets no byte does.
WRITE_SECONDS = 5.0

# A wait for a reply still owed that lasts longer than this says so, once (OwedReplyWarning).
LONG_WAIT_SECONDS = 1.0

# Failures of the port itself: the system's errors (pyserial's SerialException is one), and the
# terminal's, which pyserial passes on from termios on POSIX. Any other exception is the host's own.
try:
    import termios

    _LINE_FAILURES: tuple[type[BaseException], ...] = (OSError, termios.error)
except ImportError:  # Windows
    _LINE_FAILURES = (OSError,)

# The statuses the callbacks return when the port itself has none to give, in the system's codes.
if sys.platform == "win32":
    SERIAL_TIMEOUT, SERIAL_FAILURE = 1460, 31  # ERROR_TIMEOUT, ERROR_GEN_FAILURE
    SERIAL_BUSY = 170  # ERROR_BUSY
else:
    SERIAL_TIMEOUT, SERIAL_FAILURE, SERIAL_BUSY = errno.ETIMEDOUT, errno.EIO, errno.EBUSY

# The characters that open and close a reply frame.
_OPEN_REPLY_1, _OPEN_REPLY_2, _CLOSE_REPLY_1, _CLOSE_REPLY_2 = FRAMING[4:8]


class ReplyWatch:
    """Follows the reply frame of the last request through the bytes the line delivers.

    The instrument answers every request it received, also one whose call gave up before its
    reply was read in full (a read that timed out or failed, Ctrl-C, an exception in a callback).
    That late reply would be taken for the answer to the next request; flushing the input before
    that request does not help, because the reply may still be on its way. So until the last
    request's reply has passed (a whole reply frame: "RU", 8 header bytes of which bytes 6 and 7
    give the data length, least significant first, the data, "PO"), or until the longest time it
    could take has gone by (5 s, plus the measuring time of a measurement request), the reply is
    `pending`, and the line discards what comes before it sends the next request.
    """

    def __init__(self) -> None:
        self.pending = False
        self.request = 0  # the request code of the last frame sent
        self.deadline = 0.0
        self._expect = self._open1
        self._header = bytearray()
        self._data_left = 0

    def sent(self, frame: bytes) -> None:
        self.pending = True
        self.request = frame[3] if len(frame) > 3 else 0
        self.deadline = time.monotonic() + _longest_answer(frame)
        self._expect = self._open1

    def saw(self, byte: int) -> None:
        self._expect = self._expect(byte)

    def seconds_left(self) -> float:
        return self.deadline - time.monotonic() if self.pending else 0.0

    # Each state takes one byte and returns the next state; a byte out of place starts the search
    # for the reply's opening again.
    def _open1(self, byte: int):
        return self._open2 if byte == _OPEN_REPLY_1 else self._open1

    def _open2(self, byte: int):
        if byte == _OPEN_REPLY_2:
            self._header.clear()
            return self._in_header
        return self._open2 if byte == _OPEN_REPLY_1 else self._open1

    def _in_header(self, byte: int):
        self._header.append(byte)
        if len(self._header) < 8:
            return self._in_header
        self._data_left = self._header[6] + 256 * self._header[7]
        return self._in_data if self._data_left else self._close1

    def _in_data(self, byte: int):
        self._data_left -= 1
        return self._in_data if self._data_left else self._close1

    def _close1(self, byte: int):
        return self._close2 if byte == _CLOSE_REPLY_1 else self._open1

    def _close2(self, byte: int):
        if byte == _CLOSE_REPLY_2:
            self.pending = False
        return self._open1


def _longest_answer(frame: bytes) -> float:
    """Seconds the instrument may take to answer a request frame: 5 s, plus the measuring time of
    the three measurement requests (their 24-bit microsecond parameter at bytes 4 to 6, most
    significant first, and for CMD_MEASURE the long window at bytes 6 and 7 of its data)."""
    if len(frame) < 12:
        return 5.0
    micros = int.from_bytes(frame[4:7], "big")
    if frame[3] == CMD_MEASURE and len(frame) >= 18:
        return 5.0 + (micros + int.from_bytes(frame[16:18], "big")) / 1e6
    if frame[3] in (CMD_MEASURE, CMD_SCAN_LEVELS, CMD_MEASURE_PERIOD):
        return 5.0 + micros / 1e6
    return 5.0


def is_port(candidate) -> bool:
    """Whether `candidate` can serve as a port: what the line uses of a pyserial port."""
    return all(
        callable(getattr(candidate, name, None)) for name in ("read", "write", "reset_input_buffer")
    ) and hasattr(candidate, "timeout")


class SerialLine:
    """The SerialCallbacks record over one port; closes the port at the end if it opened it."""

    def __init__(self, port, owned: bool) -> None:
        self._port = port
        self._owned = owned
        self._original_timeout = port.timeout
        self._timeout: float | None = None
        # A pyserial port without a descriptor of its own (Windows) bounds its writes itself.
        self._original_write_timeout = getattr(port, "write_timeout", None)
        if self._descriptor() is None and hasattr(port, "write_timeout"):
            port.write_timeout = WRITE_SECONDS
        self._inbox = b""  # bytes taken from the port and not yet handed on
        self._taken = 0
        self._watch = ReplyWatch()
        self._lost_measurement = False
        # The port's failure that a callback of the current request turned into a status, and
        # what is to be raised once the library has returned: a KeyboardInterrupt or other
        # exception caught in a callback, Ctrl-C pressed during a call, a cancellation. Once there
        # is one, every callback fails at once, so that the call ends.
        self.exception: Exception | None = None
        self._interrupt: BaseException | None = None
        # Set by cancel() from any thread. A plain flag: a Ctrl-C that lands inside an Event's
        # lock would leave the lock taken and the next call hung on it.
        self._cancelled = False
        self._presses = 0
        # The library keeps a pointer to the record and calls through it at every request: the
        # record and the three function objects must live as long as this line.
        self._targets = (self._before_request, self._read_byte, self._write_frame)
        self._functions = (
            _native.BeforeRequest(self._targets[0]),
            _native.ReadBytes(self._targets[1]),
            _native.WriteBytes(self._targets[2]),
        )
        self.callbacks = _native.SerialCallbacks(
            ctypes.sizeof(_native.SerialCallbacks), *self._functions
        )

    @classmethod
    def open(cls, path: str) -> SerialLine:
        """Opens the port at `path` at 115200 baud, locked for this process with flock, as
        tqsense-cli locks it: neither opens a port that the other holds."""
        try:
            import serial as pyserial
        except ImportError as missing:
            raise ModuleNotFoundError(
                "opening a serial port by its path needs pyserial (Debian: python3-serial); "
                "or pass an open port object",
                name="serial",
            ) from missing
        try:
            port = pyserial.Serial(
                path, baudrate=BAUD_RATE, timeout=SLICE_SECONDS, exclusive=sys.platform != "win32"
            )
        except OSError as failure:  # pyserial's SerialException is one
            code = _status_of(failure)
            if code in (errno.EWOULDBLOCK, errno.EAGAIN):
                code = SERIAL_BUSY  # another process holds the port's lock
            raise Error(code, is_system=True) from failure
        return cls(port, owned=True)

    def close(self) -> None:
        """Waits out a reply still owed (see ReplyWatch), then closes an owned port or gives the
        caller's port its time-outs back. Ctrl-C during the wait leaves at once."""
        try:
            with contextlib.suppress(Exception):  # a port that failed has nothing more to give
                self._discard_late_reply()
        finally:
            if self._owned:
                self._port.close()
            else:
                self._port.timeout = self._original_timeout
                if hasattr(self._port, "write_timeout"):
                    self._port.write_timeout = self._original_write_timeout

    @property
    def totals_stale(self) -> bool:
        """Whether a measurement's reply was lost since the last one read in full. The instrument
        counted that measurement's pulses into its running totals all the same, and the library
        takes each measurement's counts as the increase of those totals since the last reply it
        decoded: the next measurement would count both."""
        watch = self._watch
        return self._lost_measurement or (watch.pending and watch.request == CMD_MEASURE)

    def take_interrupt(self) -> BaseException | None:
        interrupt, self._interrupt = self._interrupt, None
        return interrupt

    def cancel(self) -> None:
        """Ends the running call at its next callback, within a slice of a wait (any thread)."""
        self._cancelled = True

    @contextlib.contextmanager
    def library_call(self):
        """Around a call of the library: Ctrl-C is taken as a request to end the call, which the
        callbacks carry out, instead of an exception raised inside a callback, where the library
        could not pass it on; a second Ctrl-C raises at once. Only the main thread receives
        signals, and only Python's own handler is replaced. An exception that escapes a callback
        all the same (a host's signal handler raising at its first instruction) is caught from
        the report of the unraisable exception and raised once the call is over."""
        self._cancelled = False
        self._presses = 0
        reporting = sys.unraisablehook
        handler = None
        # A Ctrl-C until the handler is replaced raises here: what was set is set back.
        try:
            sys.unraisablehook = lambda report: self._escaped(report, reporting)
            if (
                threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler
            ):
                handler = signal.signal(signal.SIGINT, self._on_interrupt)
            yield
        finally:
            if handler is not None:
                signal.signal(signal.SIGINT, handler)
            sys.unraisablehook = reporting

    def _escaped(self, report, reporting) -> None:
        if report.object in self._targets and report.exc_value is not None:
            if self._interrupt is None:
                self._interrupt = report.exc_value
            return
        reporting(report)

    def _on_interrupt(self, signum, frame) -> None:
        self._presses += 1
        if self._presses > 1:
            raise KeyboardInterrupt
        if self._interrupt is None:
            self._interrupt = KeyboardInterrupt()

    def _stopping(self) -> bool:
        """Whether the call is to end: something is to be raised, or it was cancelled."""
        if self._interrupt is None and self._cancelled:
            self._interrupt = Cancelled("the call was cancelled")
        return self._interrupt is not None

    def _guarded(self, action) -> int:
        # Nothing may unwind through the library.
        if self._stopping():
            return SERIAL_FAILURE
        try:
            return action()
        except _LINE_FAILURES as failure:
            self.exception = failure
            return SERIAL_TIMEOUT if _timed_out(failure) else _status_of(failure)
        except BaseException as raised:
            if self._interrupt is None:
                self._interrupt = raised
            return SERIAL_FAILURE

    def _before_request(self) -> int:
        self.exception = None
        return self._guarded(self._prepare_request)

    def _prepare_request(self) -> int:
        self._discard_late_reply()
        self._port.reset_input_buffer()
        self._inbox, self._taken = b"", 0
        return 0

    def _discard_late_reply(self) -> None:
        watch = self._watch
        if watch.pending and watch.request == CMD_MEASURE:
            self._lost_measurement = True
        started = time.monotonic()
        said = False
        while watch.pending and not self._stopping():
            left = watch.seconds_left()
            if left <= 0:
                break
            if not said and time.monotonic() - started > LONG_WAIT_SECONDS:
                said = True
                warnings.warn(
                    OwedReplyWarning(
                        f"waiting up to {left:.1f} s more for the reply the instrument still owes "
                        "to a request whose call ended early, so that it is not taken for a "
                        "later answer; Ctrl-C leaves at once"
                    ),
                    stacklevel=2,
                )
            byte = self._next_byte(left)
            if byte is not None:
                watch.saw(byte)
        watch.pending = False

    def _next_byte(self, seconds: float) -> int | None:
        """The next byte of the line within a slice of `seconds`, or None. What the port holds
        is taken in one read; the bytes are handed on one at a time."""
        if self._taken == len(self._inbox):
            waiting = getattr(self._port, "in_waiting", 0)
            if not waiting:
                slice_seconds = min(seconds, SLICE_SECONDS)
                if slice_seconds != self._timeout:
                    self._port.timeout = self._timeout = slice_seconds
            self._inbox, self._taken = self._port.read(waiting or 1), 0
            if not self._inbox:
                return None
        self._taken += 1
        return self._inbox[self._taken - 1]

    def _read_byte(self, buffer, count, reserved, timeout_seconds: float) -> int:
        return self._guarded(lambda: self._read_into(buffer, timeout_seconds))

    def _read_into(self, buffer, timeout_seconds: float) -> int:
        deadline = time.monotonic() + timeout_seconds
        while not self._stopping():
            byte = self._next_byte(SLICE_SECONDS)
            if byte is not None:
                self._watch.saw(byte)
                if not self._watch.pending and self._watch.request == CMD_MEASURE:
                    self._lost_measurement = False  # the library decoded a measurement's reply
                buffer[0] = byte
                return 0
            if time.monotonic() >= deadline:
                return SERIAL_TIMEOUT
        return SERIAL_FAILURE

    def _write_frame(self, frame, length) -> int:
        return self._guarded(lambda: self._write(ctypes.string_at(frame, length[0])))

    def _write(self, frame: bytes) -> int:
        descriptor = self._descriptor()
        if descriptor is None:
            self._port.write(frame)
            self._watch.sent(frame)
            return 0
        # Written as the descriptor takes it, in slices, so that Ctrl-C and the deadline end a
        # write to a line whose far end has stopped reading.
        deadline = time.monotonic() + WRITE_SECONDS
        rest = memoryview(frame)
        status = 0
        while rest and status == 0:
            if self._stopping():
                status = SERIAL_FAILURE
            elif time.monotonic() >= deadline:
                status = SERIAL_TIMEOUT
            elif select.select([], [descriptor], [], SLICE_SECONDS)[1]:
                with contextlib.suppress(BlockingIOError, InterruptedError):
                    rest = rest[os.write(descriptor, rest) :]
        if len(rest) < len(frame):
            self._watch.sent(frame)  # the instrument may answer what it got
        return status

    def _descriptor(self) -> int | None:
        """The port's file descriptor, when it is a pyserial port of POSIX (whose descriptor is
        non-blocking), else None."""
        if sys.platform == "win32" or type(self._port).__module__ != "serial.serialposix":
            return None
        return self._port.fileno()


def _timed_out(failure: Exception) -> bool:
    """Whether a port's failure is pyserial's write time-out."""
    return any(kind.__name__ == "SerialTimeoutException" for kind in type(failure).__mro__)


def _status_of(failure: Exception) -> int:
    """The system's code of a failure (the Windows one where there is one), else SERIAL_FAILURE."""
    code = getattr(failure, "winerror", None) or getattr(failure, "errno", None)
    return code if isinstance(code, int) and code > 0 else SERIAL_FAILURE
