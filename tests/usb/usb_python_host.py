"""A Python host of the instrument on USB: tqsense.Instrument.open() with no serial port, as a
Linux user starts it. Prints one JSON document: what start-up read, the refresh rate and X, Y, Z
as the bits of their 32-bit floats, or the Error that start-up raised."""

import json
import struct

import tqsense


def bits(value: float) -> int:
    return struct.unpack("<I", struct.pack("<f", value))[0]


try:
    with tqsense.Instrument.open() as inst:
        rate = inst.refresh_rate()
        xyz = inst.xyz(frames=20)
        print(json.dumps({
            "model_code": inst.info.model_code,
            "serial_number": inst.info.serial_number.hex(),
            "rate": bits(rate.hz),
            "xyz": [bits(v) for v in xyz],
        }))
except tqsense.Error as error:
    print(json.dumps({"code": error.code, "is_system": error.is_system, "hint": error.hint}))
