"""Serial lines that stand between the package and tqsense-sim's pseudo-terminal, passing the bytes
through, changing only what a test asks for."""

from __future__ import annotations

import serial
from tqsense._header import CMD_MEASURE, FRAMING


class Passthrough:
    """What the package uses of a pyserial port, handed on to a real one."""

    def __init__(self, port: serial.Serial) -> None:
        self.port = port

    @property
    def timeout(self):
        return self.port.timeout

    @timeout.setter
    def timeout(self, seconds):
        self.port.timeout = seconds

    def reset_input_buffer(self) -> None:
        self.port.reset_input_buffer()

    def write(self, frame: bytes) -> int:
        return self.port.write(frame)

    def read(self, size: int = 1) -> bytes:
        return self.port.read(size)


class StatusOneLine(Passthrough):
    """Sets the status byte of the next CMD_MEASURE reply to 1, as an instrument reports a
    measurement it doubts, once armed. Reply frame: "RU", 8 header bytes, then the data."""

    def __init__(self, port: serial.Serial) -> None:
        super().__init__(port)
        self.armed = False
        self._marking = False
        self._reply = bytearray()

    def write(self, frame: bytes) -> int:
        self._marking = self.armed and frame[3] == CMD_MEASURE
        self._reply.clear()
        return super().write(frame)

    def read(self, size: int = 1) -> bytes:
        data = bytearray(super().read(size))
        for i, byte in enumerate(data):
            self._reply.append(byte)
            opening = self._reply.find(FRAMING[4:6])
            if self._marking and opening >= 0 and len(self._reply) == opening + 2 + 8 + 1:
                data[i] = 1
                self._marking = self.armed = False
        return bytes(data)


class InterruptedLine(Passthrough):
    """Raises KeyboardInterrupt in the next read once armed, as Ctrl-C does while a host waits."""

    def __init__(self, port: serial.Serial) -> None:
        super().__init__(port)
        self.armed = False

    def read(self, size: int = 1) -> bytes:
        if self.armed:
            self.armed = False
            raise KeyboardInterrupt
        return super().read(size)
