"""Ctrl-C at random moments of long calls, against tqsense-sim in real time: the reply that the
instrument still sends for the interrupted request is never taken for a later answer."""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest
import serial

import tqsense
from lines import Passthrough

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "storm_host.py")

# kind: rounds, and the span in seconds the Ctrl-C falls in (about the call's length in real time
# at 120 Hz: xyz(240) 2.2 s, refresh_rate() 1.0 s, eeprom[0:64] 16 ms).
STORMS = {"xyz": (25, 2.4), "rate": (45, 1.1), "eeprom": (300, 0.02)}


def storm(port: str, kind: str, rounds: int, span: float, seed: int, outcomes: list) -> None:
    generator = random.Random(seed)
    host = subprocess.Popen(
        [sys.executable, HOST, port, kind, str(rounds)],
        stdout=subprocess.PIPE,
        text=True,
    )

    def answer() -> str:
        # A host that stops answering is killed, which ends the read: a round takes seconds.
        watchdog = threading.Timer(120, host.kill)
        watchdog.start()
        try:
            return host.stdout.readline().strip() or "the host ended or stopped answering"
        finally:
            watchdog.cancel()

    try:
        if answer() != "ready":
            outcomes.append(f"{kind}: the host did not start")
            return
        for _ in range(rounds):
            if answer() != "go":
                outcomes.append(f"{kind}: the host stopped")
                return
            time.sleep(generator.uniform(0, span))
            host.send_signal(signal.SIGINT)
            outcomes.append(f"{kind}: {answer()}")
            if not outcomes[-1].endswith(": right"):
                return
    finally:
        host.kill()
        host.wait()


def test_a_storm_of_interrupts_never_gives_a_wrong_value(start_sim):
    seed = random.randrange(1 << 30)
    outcomes: dict[str, list] = {kind: [] for kind in STORMS}
    storms = [
        threading.Thread(
            target=storm,
            args=(start_sim("modulated-120", real_time=True).port, kind, rounds, span, seed,
                  outcomes[kind]),
        )
        for kind, (rounds, span) in STORMS.items()
    ]
    for thread in storms:
        thread.start()
    for thread in storms:
        thread.join()
    for kind, (rounds, _) in STORMS.items():
        wrong = [o for o in outcomes[kind] if not o.endswith(": right")]
        assert not wrong, f"seed {seed}: {len(wrong)} of {rounds}: {wrong[:5]}"
        assert len(outcomes[kind]) == rounds, f"seed {seed}: {outcomes[kind][-3:]}"


class FailingOnce(Passthrough):
    """Fails one read once armed and `after` seconds have passed, as a line that drops out."""

    def __init__(self, port: serial.Serial) -> None:
        super().__init__(port)
        self.fail_at: float | None = None

    def read(self, size: int = 1) -> bytes:
        if self.fail_at is not None and time.monotonic() >= self.fail_at:
            self.fail_at = None
            raise serial.SerialException("the line dropped out")
        return super().read(size)


def test_a_read_that_fails_mid_measurement_leaves_the_next_answers_right(start_sim):
    simulator = start_sim("modulated-120", real_time=True)
    with serial.Serial(simulator.port, 115200) as own_port:
        line = FailingOnce(own_port)
        with tqsense.Instrument.open(serial=line) as inst:
            inst.refresh_rate()
            line.fail_at = time.monotonic() + 0.5
            try:
                inst.xyz(240)
                raise AssertionError("the measurement did not fail")
            except tqsense.Error as error:
                assert error.is_system and isinstance(error.__cause__, serial.SerialException)
            X, Y, Z = inst.xyz(20)
            assert (X, Y, Z) == pytest.approx((76.04, 80.0, 87.11), rel=0.005)
            assert inst.eeprom[8:16] == b"TQS00427"


INTERRUPT_THEN_CLOSE = """
import os, signal, sys, threading
import serial
import tqsense
port = serial.Serial(sys.argv[1], 115200)  # the caller's, open across both sessions
with tqsense.Instrument.open(serial=port) as inst:
    inst.refresh_rate()
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        inst.xyz(240)
    except KeyboardInterrupt:
        print("interrupted")
with tqsense.Instrument.open(serial=port) as inst:
    inst.refresh_rate()
    print(tuple(round(v, 1) for v in inst.xyz(20)), inst.eeprom[8:16])
"""


def test_close_after_an_interrupt_keeps_the_late_reply_from_the_next_session(start_sim):
    # The next session starts on the same port at once; its answers are right.
    child = subprocess.run(
        [sys.executable, "-c", INTERRUPT_THEN_CLOSE, start_sim("modulated-120", True).port],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["interrupted", "(76.0, 80.0, 87.1) b'TQS00427'"]
