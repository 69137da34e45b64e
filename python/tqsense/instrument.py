"""The instrument, started over its kernel driver or over a serial line of the host's."""

from __future__ import annotations

import operator
import warnings
from ctypes import byref, c_float, c_uint8, c_uint32
from dataclasses import dataclass

from tqsense import _native
from tqsense.errors import ERR_NOT_STARTED, FIRST_WARNING, Error, InstrumentWarning
from tqsense.serial_line import SerialLine

CHANNELS = 8


@dataclass(frozen=True)
class DeviceInfo:
    model_code: int  # 770 on the driver's primary device object, 769 otherwise
    calibration_version: int
    serial_number: bytes  # eight bytes, in calibration-memory order


@dataclass(frozen=True)
class RefreshRate:
    hz: float
    warning: InstrumentWarning | None = None  # steady light: WARN_NO_REFRESH, and hz is 60.0


@dataclass(frozen=True)
class XYZ:
    x: float  # cd/m^2
    y: float
    z: float
    warning: InstrumentWarning | None = None  # the instrument's status 1: WARN_DEVICE_STATUS_1


@dataclass(frozen=True)
class Readings:
    counts: tuple[int, ...]  # pulses of the eight channels
    ticks: tuple[int, ...]  # microseconds from each channel's first counted edge to its last
    warning: InstrumentWarning | None = None


class _Session:
    """The started library as an Instrument and its Eeprom reach it: the line, and whether the
    session is still open. The library's state is the process's, so a closed session must not
    reach the session of an instrument opened after it."""

    def __init__(self, line: SerialLine | None) -> None:
        self.line = line
        self.open = True

    def close(self) -> None:
        if self.open:
            self.open = False
            _native.library().TQ_Shutdown()
            if self.line is not None:
                self.line.close()

    def call(self, function, *args, may_warn: bool = True) -> InstrumentWarning | None:
        """Calls the library. Returns None after success, or the warning of a call that delivered
        its values with one (when it `may_warn`); raises Error after a failure."""
        if not self.open:
            raise Error(ERR_NOT_STARTED, is_system=False)
        result = function(*args)
        interrupt = self.line.take_interrupt() if self.line is not None else None
        if interrupt is not None:
            raise interrupt
        if result == 1:
            return None
        code, is_system = _native.last_error()
        if not may_warn or is_system or code < FIRST_WARNING:
            raise _failure(self.line)
        warning = InstrumentWarning(code, is_system=False)
        warnings.warn(warning, stacklevel=3)
        return warning


class Instrument:
    """A started instrument. The library drives one per process; close it (or leave its `with`
    block) before opening another.

    A call that fails raises Error. A call that ends with a warning returns its values with the
    warning in their `warning` field, and issues it through the warnings module as well.
    """

    def __init__(self, info: DeviceInfo, line: SerialLine | None) -> None:
        self._info = info
        self._session = _Session(line)
        self.eeprom = Eeprom(self._session)

    @classmethod
    def open(cls, serial=None) -> Instrument:
        """Starts the instrument: over the kernel driver, or over `serial`, the path of a serial
        port (opened at 115200 baud) or an open pyserial port, which stays the caller's."""
        library = _native.library()
        info = _native.DeviceInfo()
        if serial is None:
            if not library.TQ_Startup(byref(info)):
                raise _failure(None)
            return cls(_device_info(info), None)
        line = SerialLine.open(serial) if isinstance(serial, str) else SerialLine(serial, False)
        started = library.TQ_StartupComm(byref(info), byref(line.callbacks))
        interrupt = line.take_interrupt()
        if started and interrupt is None:
            return cls(_device_info(info), line)
        failure = interrupt or _failure(line)
        if started:
            library.TQ_Shutdown()
        line.close()
        raise failure

    def close(self) -> None:
        self._session.close()

    def __enter__(self) -> Instrument:
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    @property
    def info(self) -> DeviceInfo:
        return self._info

    def refresh_rate(self) -> RefreshRate:
        """Measures the display's refresh rate, which the synchronised measurements use."""
        rate = c_float()
        warning = self._session.call(_native.library().TQ_GetRefreshRate, byref(rate))
        return RefreshRate(rate.value, warning)

    def xyz(self, frames: int, correction: bool = True) -> XYZ:
        """X, Y, Z over `frames` frame periods, with or without the quadratic correction."""
        x, y, z = c_float(), c_float(), c_float()
        duration = _unsigned(frames, 16, "frames")
        warning = self._session.call(
            _native.library().TQ_GetXYZEx, duration, byref(x), byref(y), byref(z), int(correction)
        )
        return XYZ(x.value, y.value, z.value, warning)

    def readings(self, frames: int | None = None, *, micros: int | None = None) -> Readings:
        """Pulse counts and edge times of the eight channels over `frames` frame periods, or
        free-running over `micros` microseconds (which also sets the refresh rate to 60 Hz)."""
        if (frames is None) == (micros is None):
            raise TypeError("readings() takes either frames or micros")
        free_running = micros is not None
        duration = _unsigned(micros if free_running else frames, 32, "duration")
        counts, ticks = (c_uint32 * CHANNELS)(), (c_uint32 * CHANNELS)()
        warning = self._session.call(
            _native.library().TQ_GetReadings, duration, counts, ticks, int(free_running)
        )
        return Readings(tuple(counts), tuple(ticks), warning)


class Eeprom:
    """The instrument's 64 KiB calibration memory, a byte at a time: eeprom[address],
    eeprom[start:stop] (bytes) and eeprom[address] = value."""

    SIZE = 0x10000

    def __init__(self, session: _Session) -> None:
        self._session = session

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


def _device_info(info: _native.DeviceInfo) -> DeviceInfo:
    return DeviceInfo(info.modelCode, info.calibrationVersion, bytes(info.serialNumber))


def _failure(line: SerialLine | None) -> Error:
    """The last failure as an Error, chained to what a serial callback raised, if anything."""
    error = Error(*_native.last_error())
    if error.is_system and line is not None:
        error.__cause__ = line.exception
    return error


def _unsigned(value: int, bits: int, what: str) -> int:
    number = operator.index(value)
    if not 0 <= number < 1 << bits:
        raise ValueError(f"{what} {value} does not fit in {bits} bits")
    return number
