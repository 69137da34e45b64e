"""What hosts meet at the edges: light bright enough to wrap a 24-bit pulse counter, the host's own
exceptions and signal handlers during a call, a line whose far end stops reading, cancel() from
another thread, a long wait for a reply still owed, and how the line is read."""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
import serial

import tqsense
from lines import Passthrough
from tqsense import serial_line

XYZ_120 = (76.04, 80.0, 87.11)  # modulated-120


def d65(luminance: float) -> str:
    return f"{0.95047 * luminance:.3f},{luminance},{1.08883 * luminance:.3f}"


# Displays and readings past the counters' reach on the brightest channel (about 2,750 pulses per
# second per cd/m^2 of white on the simulated instrument, so 500 cd/m^2 wraps after 12 s): preset,
# luminance, frame periods.
BRIGHT = [
    ("steady-white", 500, 1000),  # 16.7 s at the 60 Hz of steady light
    ("steady-white", 1000, 600),
    ("steady-white", 5000, 200),
    ("modulated-120", 2000, 1800),  # 15 s at 120 Hz
]


@pytest.mark.parametrize("preset, luminance, frames", BRIGHT)
def test_bright_light_over_long_readings_stays_below_the_counters_reach(
    start_sim, preset, luminance, frames
):
    simulator = start_sim(preset, options=("--xyz", d65(luminance)))
    expected = tuple(float(v) for v in d65(luminance).split(","))
    with tqsense.Instrument.open(serial=simulator.port) as inst:
        rate = inst.refresh_rate().hz
        short = inst.readings(frames=12)
        assert max(short.counts) * frames / 12 > tqsense.COUNTER_REACH  # this one would wrap
        assert tuple(inst.xyz(frames)) == pytest.approx(expected, rel=0.005)
        long = inst.readings(frames=frames)
        for pulses, few in zip(long.counts, short.counts):
            assert pulses == pytest.approx(few * frames / 12, rel=0.01)
        # A short measurement after the long ones goes by their rates: one block, right.
        assert tuple(inst.xyz(20)) == pytest.approx(expected, rel=0.005)
    assert rate == pytest.approx(60.0 if preset == "steady-white" else 120.0, rel=1e-3)


def test_free_running_readings_of_bright_light_add_up_their_blocks(start_sim):
    simulator = start_sim("steady-white", options=("--xyz", d65(5000)))
    with tqsense.Instrument.open(serial=simulator.port) as inst:
        short = inst.readings(micros=100_000)
        long = inst.readings(micros=16_000_000)
    for pulses, few in zip(long.counts, short.counts):
        assert pulses == pytest.approx(few * 160, rel=0.01)


class FailingWith(Passthrough):
    """Raises `failure` in the next read once armed."""

    def __init__(self, port: serial.Serial, failure: BaseException) -> None:
        super().__init__(port)
        self.failure = failure
        self.armed = False

    def read(self, size: int = 1) -> bytes:
        if self.armed:
            self.armed = False
            raise self.failure
        return super().read(size)


class HostsOwnError(Exception):
    pass


def test_the_hosts_own_exception_comes_back_itself_and_a_port_failure_as_error(port):
    with serial.Serial(port, 115200) as own_port:
        line = FailingWith(own_port, HostsOwnError("the host's port object gave up"))
        with tqsense.Instrument.open(serial=line) as inst:
            inst.refresh_rate()
            line.armed = True
            with pytest.raises(HostsOwnError, match="gave up"):
                inst.xyz(20)
            inst.xyz(20)  # drains the reply still owed: a failure there would not end a call
            line.failure, line.armed = serial.SerialException("unplugged"), True
            with pytest.raises(tqsense.Error) as raised:
                inst.xyz(20)
            assert raised.value.is_system and isinstance(raised.value.__cause__, OSError)
            assert tuple(inst.xyz(20)) == pytest.approx((95.047, 100.0, 108.883), rel=0.005)


# A host whose SIGALRM handler raises its own exception at random moments of its calls (and, in
# some rounds, after them); every call that the handler interrupts raises that exception itself.
ALARMS = """
import random, signal, sys
import tqsense

class Alarm(Exception):
    pass

def on_alarm(signum, frame):
    raise Alarm()

signal.signal(signal.SIGALRM, on_alarm)
generator = random.Random(int(sys.argv[2]))
outcomes = {}
with tqsense.Instrument.open(serial=sys.argv[1]) as inst:
    inst.refresh_rate()
    for _ in range(40):
        try:
            signal.setitimer(signal.ITIMER_REAL, generator.uniform(0.001, 0.15))
            inst.xyz(12)
            signal.pause()  # the alarm comes after the call
            outcome = "after"
        except Alarm:
            outcome = "alarm"
        except tqsense.Error as error:
            outcome = f"error {error}"
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(sorted(outcomes), tuple(round(v, 1) for v in inst.xyz(20)))
"""


def test_a_hosts_signal_handler_raising_in_a_call_comes_back_itself(start_sim):
    child = subprocess.run(
        [sys.executable, "-c", ALARMS, start_sim("modulated-120", real_time=True).port, "7"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.split("] ")[0] in ("['after', 'alarm'", "['alarm'"), child.stdout
    assert child.stdout.strip().endswith("(76.0, 80.0, 87.1)"), child.stdout
    assert "Exception ignored" not in child.stderr, child.stderr


def fill_the_line(path: str) -> None:
    """Fills the output queue of the terminal at `path`, as a far end that stopped reading does."""
    descriptor = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        # The terminal moves what it holds on to the far end's queue in the background: filled
        # again until a pause frees no room.
        while True:
            written = 0
            with contextlib.suppress(BlockingIOError):
                while True:
                    written += os.write(descriptor, b"\0" * 256)
            if written == 0:
                return
            time.sleep(0.05)
    finally:
        os.close(descriptor)


def test_a_write_to_a_line_that_stops_reading_ends_by_its_deadline_or_cancel(
    start_sim, monkeypatch
):
    monkeypatch.setattr(serial_line, "WRITE_SECONDS", 0.5)
    simulator = start_sim()
    with tqsense.Instrument.open(serial=simulator.port) as inst:
        inst.refresh_rate()
        simulator.process.send_signal(signal.SIGSTOP)
        try:
            fill_the_line(simulator.port)
            started = time.monotonic()
            with pytest.raises(tqsense.Error) as raised:
                inst.xyz(20)
            assert raised.value.code == serial_line.SERIAL_TIMEOUT and raised.value.is_system
            assert time.monotonic() - started < 2.0

            monkeypatch.setattr(serial_line, "WRITE_SECONDS", 60.0)
            threading.Timer(0.3, inst.cancel).start()
            started = time.monotonic()
            with pytest.raises(tqsense.Cancelled):
                inst.xyz(20)
            assert time.monotonic() - started < 1.0
        finally:
            simulator.process.send_signal(signal.SIGCONT)
            monkeypatch.setattr(serial_line, "WRITE_SECONDS", 0.5)


def test_cancel_from_another_thread_ends_the_running_call_and_the_next_answers_are_right(start_sim):
    with tqsense.Instrument.open(serial=start_sim("modulated-120", real_time=True).port) as inst:
        inst.refresh_rate()
        inst.cancel()  # no call running: nothing to end
        assert tuple(inst.xyz(12)) == pytest.approx(XYZ_120, rel=0.005)
        outcome = []

        def measure():
            started = time.monotonic()
            try:
                inst.xyz(240)  # 2 s at 120 Hz
                outcome.append("not cancelled")
            except tqsense.Cancelled:
                outcome.append(time.monotonic() - started)

        worker = threading.Thread(target=measure)
        worker.start()
        time.sleep(0.4)
        inst.cancel()
        worker.join(timeout=10)
        assert len(outcome) == 1 and outcome[0] != "not cancelled"
        assert outcome[0] < 0.4 + 0.3
        assert tuple(inst.xyz(12)) == pytest.approx(XYZ_120, rel=0.005)
        assert inst.eeprom[8:16] == b"TQS00427"


# Ctrl-C ends a long measurement; close() then waits for the reply the instrument still owes,
# says so once after a second, and a second Ctrl-C leaves at once.
SECOND_CTRL_C = """
import os, signal, sys, threading, time
import tqsense
inst = tqsense.Instrument.open(serial=sys.argv[1])
inst.refresh_rate()
threading.Timer(1.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    inst.xyz(1200)  # a level scan of 1 s, then 10 s of measuring at 120 Hz
except KeyboardInterrupt:
    print("interrupted", flush=True)
threading.Timer(1.4, os.kill, (os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    inst.close()
    print("closed")
except KeyboardInterrupt:
    print("left after", round(time.monotonic() - started, 1))
"""


def test_a_long_wait_for_an_owed_reply_says_so_once_and_a_second_ctrl_c_leaves_at_once(
    start_sim,
):
    child = subprocess.run(
        [sys.executable, "-c", SECOND_CTRL_C, start_sim("modulated-120", real_time=True).port],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert child.stdout.splitlines() == ["interrupted", "left after 1.4"], child.stderr
    assert child.stderr.count("OwedReplyWarning") == 1, child.stderr


class CountingLine(Passthrough):
    """Counts the reads, and tells how many bytes the port holds as pyserial does."""

    def __init__(self, port: serial.Serial) -> None:
        super().__init__(port)
        self.reads = 0

    @property
    def in_waiting(self) -> int:
        return self.port.in_waiting

    def read(self, size: int = 1) -> bytes:
        self.reads += 1
        return super().read(size)


def test_the_line_takes_what_the_port_holds_in_one_read(port):
    with serial.Serial(port, 115200) as own_port:
        line = CountingLine(own_port)
        with tqsense.Instrument.open(serial=line) as inst:
            line.reads = 0
            assert inst.eeprom[8:16] == b"TQS00427"  # 8 requests, 8 replies of 16 bytes
    assert line.reads <= 8 * 4, line.reads
