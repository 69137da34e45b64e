"""tqsense: the host library of the tqsense display colorimeter, from Python (ctypes).

    import tqsense

    with tqsense.Instrument.open(serial="/dev/ttyUSB0") as inst:
        print(inst.info)
        rate = inst.refresh_rate()        # 60 Hz with a warning on steady light
        X, Y, Z = inst.xyz(frames=20)     # cd/m^2
        print(rate.hz, X, Y, Z)

Instrument.open() without a serial line starts the instrument over its kernel driver. The
library serves one caller at a time: calls from several threads take turns. pyserial is needed
only to open a serial port by its path.
"""

from tqsense._header import VERSION as __version__
from tqsense.errors import (
    ERR_BAD_ARGUMENT,
    ERR_BAD_REPLY,
    ERR_NO_REFRESH_RATE,
    ERR_NOT_STARTED,
    ERR_TIMEOUT,
    FIRST_WARNING,
    WARN_ALREADY_STARTED,
    WARN_DEVICE_STATUS_1,
    WARN_DEVICE_STATUS_2,
    WARN_NO_REFRESH,
    Cancelled,
    Error,
    InstrumentWarning,
    OwedReplyWarning,
)
from tqsense.instrument import (
    CHANNELS,
    COUNTER_REACH,
    MAX_MICROS,
    XYZ,
    DeviceInfo,
    Eeprom,
    Instrument,
    Readings,
    RefreshRate,
    shutdown,
)

__all__ = [
    "CHANNELS",
    "COUNTER_REACH",
    "ERR_BAD_ARGUMENT",
    "ERR_BAD_REPLY",
    "ERR_NOT_STARTED",
    "ERR_NO_REFRESH_RATE",
    "ERR_TIMEOUT",
    "FIRST_WARNING",
    "MAX_MICROS",
    "WARN_ALREADY_STARTED",
    "WARN_DEVICE_STATUS_1",
    "WARN_DEVICE_STATUS_2",
    "WARN_NO_REFRESH",
    "XYZ",
    "Cancelled",
    "DeviceInfo",
    "Eeprom",
    "Error",
    "Instrument",
    "InstrumentWarning",
    "OwedReplyWarning",
    "Readings",
    "RefreshRate",
    "__version__",
    "shutdown",
]
