"""The instrument, started over its kernel driver (USB on Linux) or over a serial line of the
host's."""

from __future__ import annotations

import gc
import math
import operator
import os
import sys
import warnings
import weakref
from ctypes import byref, c_float, c_uint8, c_uint32
from dataclasses import dataclass

from tqsense import _native
from tqsense.errors import (
    ERR_NOT_STARTED,
    FIRST_WARNING,
    USB_HINTS,
    WARN_ALREADY_STARTED,
    Error,
    InstrumentWarning,
)
from tqsense.serial_line import SerialLine, is_port

#: Channels of the instrument: `Readings.counts` and `Readings.ticks` hold this many values.
CHANNELS = 8

#: The longest measurement the instrument can count, in microseconds (16.777215 s).
MAX_MICROS = 0xFFFFFF

#: Pulses a channel can count in one measurement: its 24-bit counter wraps at this many. A
#: channel at R pulses per second wraps after COUNTER_REACH / R seconds (1 MHz: 16.8 s).
COUNTER_REACH = 1 << 24

# Each measurement is kept to this many pulses on its brightest channel, 80 % of the counters'
# reach, so that light a little brighter than the reading that found the rates does not wrap.
_BLOCK_PULSES = 0.8 * COUNTER_REACH
# A measurement at least this long is preceded by a short reading that finds the channels' pulse
# rates (35 ms at 60 Hz); a shorter one goes by the rates of the reading before, if any.
_PROBE_FROM_SECONDS = 1.0
_PROBE_SECONDS = 0.02


@dataclass(frozen=True)
class DeviceInfo:
    """What start-up read from the instrument."""

    model_code: int  #: 770 on the driver's primary device object, 769 otherwise
    calibration_version: int  #: the version word of the calibration memory
    serial_number: bytes  #: eight bytes, in calibration-memory order


@dataclass(frozen=True)
class RefreshRate:
    """The display's refresh rate in Hz. On steady light `hz` is 60.0 and `warning` is
    WARN_NO_REFRESH; the synchronised measurements then use 60 Hz."""

    hz: float
    warning: InstrumentWarning | None = None


@dataclass(frozen=True)
class XYZ:
    """CIE tristimulus values X, Y, Z in cd/m^2 (Y is the luminance). Unpacks as the three:
    ``X, Y, Z = inst.xyz(20)``. `x` and `y` are the chromaticity coordinates. `warning` is
    WARN_DEVICE_STATUS_1 when the instrument marked the measurement with status 1."""

    X: float
    Y: float
    Z: float
    warning: InstrumentWarning | None = None

    def __iter__(self):
        return iter((self.X, self.Y, self.Z))

    @property
    def x(self) -> float:
        """Chromaticity x = X / (X + Y + Z); NaN when the sum is not positive."""
        return self._share(self.X)

    @property
    def y(self) -> float:
        """Chromaticity y = Y / (X + Y + Z); NaN when the sum is not positive."""
        return self._share(self.Y)

    def _share(self, value: float) -> float:
        total = self.X + self.Y + self.Z
        return value / total if total > 0 else math.nan


@dataclass(frozen=True)
class Readings:
    """Raw readings of the eight channels: pulse counts, and microseconds from each channel's
    first counted edge to its last."""

    counts: tuple[int, ...]
    ticks: tuple[int, ...]
    warning: InstrumentWarning | None = None


class _Session:
    """The started library as an Instrument and its Eeprom reach it: the line, the refresh rate the
    library uses, and whether the session is still open. The library's state is the process's, so a
    closed session must not reach the session of an instrument opened after it."""

    def __init__(self, line: SerialLine | None) -> None:
        self.line = line
        self.open = True
        self.rate: float | None = None  # None: the library knows none yet
        self.peak_rate = 0.0  # pulses per second of the brightest channel in the latest reading

    def close(self) -> None:
        global _current
        with _native.LOCK:
            if not self.open:
                return
            self.open = False
            if _current is self:
                _current = None
            _native.library().TQ_Shutdown()
            if self.line is not None:
                self.line.close()

    def settle(self) -> None:
        """Before a measurement: when a measurement's reply was lost, takes one short reading
        and discards it, so that the next counts are again those of one measurement alone (see
        SerialLine.totals_stale)."""
        if self.line is not None and self.line.totals_stale and self.rate is not None:
            counts, ticks = (c_uint32 * CHANNELS)(), (c_uint32 * CHANNELS)()
            self.call(_native.library().TQ_GetReadings, 1, counts, ticks, 0, announce=False)

    def blocks(self, duration: int, free_running: bool) -> list[int]:
        """The measurement of `duration` (frame periods, or microseconds when `free_running`) as
        the blocks that keep every channel below its counter's reach; one block when one does.
        Their readings add up to the whole measurement's. Raises ValueError when even a single
        frame period (or microsecond) would wrap a counter."""
        if free_running:
            seconds = duration / 1e6
        elif self.rate is None:
            return [duration]  # the library refuses the measurement itself
        else:
            seconds = duration / self.rate
        if seconds >= _PROBE_FROM_SECONDS or self.peak_rate * seconds >= _BLOCK_PULSES:
            self.probe(free_running)
        count = math.ceil(self.peak_rate * seconds / _BLOCK_PULSES)
        if count <= 1:
            return [duration]
        if count > duration:
            raise ValueError(
                f"a channel counts {self.peak_rate:,.0f} pulses per second: light this bright "
                f"passes its counter's reach of {COUNTER_REACH:,} pulses within one "
                f"{'microsecond' if free_running else 'frame period'}; the instrument cannot "
                "measure it"
            )
        base, extra = divmod(duration, count)
        return [base + 1] * extra + [base] * (count - extra)

    def probe(self, free_running: bool) -> None:
        """A short reading that finds the channels' pulse rates (its values are not used)."""
        counts, ticks = (c_uint32 * CHANNELS)(), (c_uint32 * CHANNELS)()
        if free_running:
            duration = round(_PROBE_SECONDS * 1e6)
            seconds = duration / 1e6
        else:
            duration = max(1, round(_PROBE_SECONDS * self.rate))
            seconds = duration / self.rate
        self.call(
            _native.library().TQ_GetReadings, duration, counts, ticks, int(free_running),
            announce=False,
        )
        self.saw(counts, seconds)

    def saw(self, counts, seconds: float) -> None:
        """Keeps the brightest channel's pulse rate of a reading of `seconds`."""
        self.peak_rate = max(counts) / seconds

    def call(
        self, function, *args, may_warn: bool = True, announce: bool = True
    ) -> InstrumentWarning | None:
        """Calls the library. Returns None after success, or the warning of a call that delivered
        its values with one (when it `may_warn`; issued through warnings when it `announce`s);
        raises Error after a failure."""
        with _native.LOCK:
            if not self.open:
                raise Error(ERR_NOT_STARTED, is_system=False)
            if self.line is None:
                result = function(*args)
            else:
                with self.line.library_call():
                    result = function(*args)
                interrupt = self.line.take_interrupt()
                if interrupt is not None:
                    raise interrupt
            if result == 1:
                return None
            code, is_system = _native.last_error()
            if not may_warn or is_system or code < FIRST_WARNING:
                raise _failure(self.line)
        warning = InstrumentWarning(code, is_system=False)
        if announce:
            warnings.warn(warning, stacklevel=3)
        return warning

    def check_duration(self, frames: int) -> None:
        if self.rate is None:
            return  # the library refuses the measurement itself
        micros = frames * 1e6 / self.rate
        if micros > MAX_MICROS:
            raise ValueError(
                f"{frames} frame periods at {self.rate:.2f} Hz last {micros / 1e6:.3f} s: the "
                f"instrument counts at most 16.777215 s (0x{MAX_MICROS:X} microseconds)"
            )


# The open session, if any: the library drives one instrument per process.
_current: _Session | None = None


class Instrument:
    """A started instrument. The library drives one per process; close it (or leave its `with`
    block) before opening another. An Instrument that is dropped without close() is closed when
    it is garbage-collected.

    A call that fails raises Error. A call that ends with a warning returns its values with the
    warning in their `warning` field, and issues it through the warnings module as well. Ctrl-C
    during a call ends it at the next serial callback and raises KeyboardInterrupt once the
    library has returned; a second Ctrl-C leaves at once. An exception that the host's own code
    raises during a call (its port object, its signal handler) ends the call the same way and is
    raised itself; a failure of the serial port is an Error, with the port's exception as its
    __cause__. cancel() ends a call from another thread. A write to the line is given 5 s.

    Threads: the library serves one caller at a time, so calls from several threads take turns
    (one lock for the process); each call blocks until its measurement is done.
    """

    def __init__(self, info: DeviceInfo, session: _Session) -> None:
        self._info = info
        self._session = session
        self._finalizer = weakref.finalize(self, session.close)

    @classmethod
    def open(cls, serial=None) -> Instrument:
        """Starts the instrument and returns it: over the kernel driver (on Linux, the USB device
        whose IDs TQSENSE_USB gives as VID:PID in hex), or over `serial`, the path of a serial port
        (a str or os.PathLike, opened at 115200 baud and locked for this process as tqsense-cli
        locks it; needs pyserial) or an open pyserial port, which stays the caller's. Start-up
        blocks for the 500 ms pause and about 870 requests (under a second in all over a 115200
        baud line that answers at once).

        Raises Error when start-up fails, with WARN_ALREADY_STARTED while another Instrument is
        open, TypeError for any other kind of `serial`."""
        global _current
        with _native.LOCK:
            if _current is not None and _current.open:
                gc.collect()  # an Instrument dropped in a reference cycle closes now
                if _current is not None and _current.open:
                    raise Error(WARN_ALREADY_STARTED, is_system=False)
            line = None if serial is None else _line_for(serial)
            try:
                library = _native.library()
                info = _native.DeviceInfo()
                if line is None:
                    if not library.TQ_Startup(byref(info)):
                        raise _failure(None)
                else:
                    with line.library_call():
                        started = library.TQ_StartupComm(byref(info), byref(line.callbacks))
                    interrupt = line.take_interrupt()
                    if not started or interrupt is not None:
                        failure = interrupt or _failure(line)
                        if started:
                            library.TQ_Shutdown()
                        raise failure
            except BaseException:
                if line is not None:
                    line.close()
                raise
            _current = _Session(line)
            return cls(_device_info(info), _current)

    def close(self) -> None:
        """Shuts the instrument down and closes the port it opened; after an interrupted call it
        first waits, at most the time that call could still take, for the reply the instrument
        still owes, so that it does not reach the port's next user. Closing twice does nothing."""
        self._finalizer()

    def __enter__(self) -> Instrument:
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    @property
    def info(self) -> DeviceInfo:
        """Model code, calibration version and serial number, as start-up read them."""
        return self._info

    @property
    def eeprom(self) -> Eeprom:
        """The calibration memory, a byte at a time."""
        return Eeprom(self)

    def refresh_rate(self) -> RefreshRate:
        """Measures the display's refresh rate, which the synchronised measurements use."""
        rate = c_float()
        warning = self._session.call(_native.library().TQ_GetRefreshRate, byref(rate))
        self._session.rate = rate.value
        return RefreshRate(rate.value, warning)

    def xyz(self, frames: int, correction: bool = True) -> XYZ:
        """X, Y, Z over `frames` frame periods (1 to 65535) of the measured refresh rate, with or
        without the quadratic correction. A measurement lasts at most 16.777215 s (the
        instrument's 24-bit microsecond count): a longer one raises ValueError.

        The channels' 24-bit pulse counters wrap at COUNTER_REACH pulses. A measurement of a
        second or more is preceded by a short reading that finds their rates (a shorter one goes
        by the reading before); light bright enough to wrap a counter is measured in consecutive
        blocks that each stay below the reach, and their values are averaged by duration."""
        duration = _unsigned(frames, 16, "frames")
        self._session.check_duration(duration)
        parts, warning = [], None
        with _native.LOCK:
            self._session.settle()
            for block in self._session.blocks(duration, free_running=False):
                x, y, z = c_float(), c_float(), c_float()
                flagged = self._session.call(
                    _native.library().TQ_GetXYZEx, block, byref(x), byref(y), byref(z),
                    int(correction), announce=False,
                )
                warning = warning or flagged
                parts.append((block, x.value, y.value, z.value))
        if warning is not None:
            warnings.warn(warning, stacklevel=2)
        if len(parts) == 1:
            return XYZ(*parts[0][1:], warning)
        X, Y, Z = (sum(part[0] * part[i] for part in parts) / duration for i in (1, 2, 3))
        return XYZ(X, Y, Z, warning)

    def readings(self, frames: int | None = None, *, micros: int | None = None) -> Readings:
        """Pulse counts and edge times of the eight channels over `frames` frame periods, or
        free-running over `micros` microseconds. Free-running readings need no refresh rate; when
        none is known yet they set 60 Hz for the synchronised measurements after them, and a
        measured rate stays as it was. At most 16.777215 s, 0xFFFFFF microseconds: a longer
        measurement raises ValueError. Light bright enough to wrap a channel's 24-bit counter is
        measured in blocks, as xyz() does; their counts and edge spans are added up."""
        if (frames is None) == (micros is None):
            raise TypeError("readings() takes either frames or micros")
        free_running = micros is not None
        if free_running:
            duration = _unsigned(micros, 32, "micros")
            if duration > MAX_MICROS:
                raise ValueError(
                    f"{micros} microseconds: the instrument counts at most 0x{MAX_MICROS:X} "
                    "microseconds (16.777215 s)"
                )
        else:
            duration = _unsigned(frames, 32, "frames")
            self._session.check_duration(duration)
        counts, ticks, warning = [0] * CHANNELS, [0] * CHANNELS, None
        session = self._session
        try:
            with _native.LOCK:
                session.settle()
                for block in session.blocks(duration, free_running):
                    block_counts, block_ticks = (c_uint32 * CHANNELS)(), (c_uint32 * CHANNELS)()
                    flagged = session.call(
                        _native.library().TQ_GetReadings, block, block_counts, block_ticks,
                        int(free_running), announce=False,
                    )
                    warning = warning or flagged
                    counts = [a + b for a, b in zip(counts, block_counts)]
                    ticks = [a + b for a, b in zip(ticks, block_ticks)]
        finally:
            if free_running and session.rate is None:
                session.rate = 60.0
        seconds = duration / 1e6 if free_running else duration / session.rate
        session.saw(counts, seconds)
        if warning is not None:
            warnings.warn(warning, stacklevel=2)
        return Readings(tuple(counts), tuple(ticks), warning)

    def cancel(self) -> None:
        """Ends the call that another thread is making with this instrument, promptly: within
        a tenth of a second of its wait, and that call raises Cancelled. Does nothing when no
        call is running, and over the kernel driver, whose requests end within their time-outs
        (a measurement's at most 5 s after its measuring time). The reply the instrument still
        owes to the cancelled request is drained before the next request, as after Ctrl-C.
        Unlike the other methods it does not wait for the running call."""
        if self._session.line is not None:
            self._session.line.cancel()


class Eeprom:
    """The instrument's 64 KiB calibration memory, a byte at a time: ``eeprom[address]``,
    ``eeprom[start:stop]`` (bytes) and ``eeprom[address] = value``. Addresses 0 to 511 hold the
    calibration. A write of address a also rewrites a + 1 (0xFFFF: address 0) with the value the
    library read from it just before."""

    #: Bytes of calibration memory.
    SIZE = 0x10000

    def __init__(self, instrument: Instrument) -> None:
        self._instrument = instrument
        self._session = instrument._session

    def __len__(self) -> int:
        return self.SIZE

    def __getitem__(self, key: int | slice) -> int | bytes:
        if isinstance(key, slice):
            return bytes(self._read(address) for address in range(*key.indices(self.SIZE)))
        return self._read(self._address(key))

    def __setitem__(self, key: int, value: int) -> None:
        address, byte = self._address(key), _unsigned(value, 8, "value")
        self._session.call(_native.library().TQ_WriteEEPROM, address, byte, may_warn=False)

    def _read(self, address: int) -> int:
        # The library returns 2 when nothing could be read; that fails like 0.
        value = c_uint8()
        self._session.call(_native.library().TQ_ReadEEPROM, address, byref(value), may_warn=False)
        return value.value

    def _address(self, key: int) -> int:
        address = operator.index(key)
        if address < 0:
            address += self.SIZE
        if not 0 <= address < self.SIZE:
            raise IndexError(f"calibration memory has no address {key}")
        return address


def shutdown() -> None:
    """Shuts the instrument down, whichever Instrument opened it (it is closed), or when it was
    started outside this package; does nothing when nothing is started."""
    with _native.LOCK:
        if _current is not None:
            _current.close()
        elif _native.loaded():
            _native.library().TQ_Shutdown()


def _line_for(serial) -> SerialLine:
    if isinstance(serial, (str, os.PathLike)):
        path = os.fspath(serial)
        if isinstance(path, str):
            return SerialLine.open(path)
    elif is_port(serial):
        if getattr(serial, "is_open", True) is False:
            raise ValueError("the serial port given is not open")
        return SerialLine(serial, owned=False)
    raise TypeError(
        "serial takes the path of a serial port (str or os.PathLike) or an open pyserial port, "
        f"not {type(serial).__name__}"
    )


def _device_info(info: _native.DeviceInfo) -> DeviceInfo:
    return DeviceInfo(info.modelCode, info.calibrationVersion, bytes(info.serialNumber))


def _failure(line: SerialLine | None) -> Error:
    """The last failure as an Error, chained to what a serial callback raised, if anything, or
    with what to do about a system code of the instrument on USB."""
    code, is_system = _native.last_error()
    usb = is_system and line is None and sys.platform.startswith("linux")
    error = Error(code, is_system, USB_HINTS.get(code, "") if usb else "")
    if is_system and line is not None:
        error.__cause__ = line.exception
    return error


def _unsigned(value: int, bits: int, what: str) -> int:
    number = operator.index(value)
    if not 0 <= number < 1 << bits:
        raise ValueError(f"{what} {value} does not fit in {bits} bits")
    return number
