"""tqsense: the host library of the tqsense display colorimeter, from Python (ctypes).

    import tqsense

    with tqsense.Instrument.open(serial="/dev/ttyUSB0") as inst:
        print(inst.info)
        rate = inst.refresh_rate()        # 60 Hz with a warning on steady light
        xyz = inst.xyz(frames=20)         # cd/m^2
        print(rate.hz, xyz.x, xyz.y, xyz.z)

Instrument.open() without a serial line starts the instrument over its kernel driver.
"""

from tqsense.errors import (
    ERR_BAD_ARGUMENT,
    ERR_BAD_REPLY,
    ERR_NO_REFRESH_RATE,
    ERR_NOT_STARTED,
    ERR_TIMEOUT,
    WARN_ALREADY_STARTED,
    WARN_DEVICE_STATUS_1,
    WARN_DEVICE_STATUS_2,
    WARN_NO_REFRESH,
    Error,
    InstrumentWarning,
)
from tqsense.instrument import XYZ, DeviceInfo, Eeprom, Instrument, Readings, RefreshRate

__all__ = [
    "ERR_BAD_ARGUMENT",
    "ERR_BAD_REPLY",
    "ERR_NOT_STARTED",
    "ERR_NO_REFRESH_RATE",
    "ERR_TIMEOUT",
    "WARN_ALREADY_STARTED",
    "WARN_DEVICE_STATUS_1",
    "WARN_DEVICE_STATUS_2",
    "WARN_NO_REFRESH",
    "XYZ",
    "DeviceInfo",
    "Eeprom",
    "Error",
    "Instrument",
    "InstrumentWarning",
    "Readings",
    "RefreshRate",
]
