"""tqsense-sim on a pseudo-terminal, a fresh one for each test, answering in virtual time.

TQSENSE_SIM names the simulator (default: tqsense-sim on the PATH); TQSENSE_LIBRARY the library
(default: libtqsense.so.1 through the system's loader).
"""

from __future__ import annotations

import os
import subprocess

import pytest

SIMULATOR = os.environ.get("TQSENSE_SIM", "tqsense-sim")


class Simulator:
    def __init__(self, preset: str) -> None:
        self.process = subprocess.Popen(
            [SIMULATOR, "--virtual-time", "--preset", preset],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )
        self.port = self.process.stdout.readline().strip()
        if not self.port.startswith("/dev/"):
            self.stop()
            raise RuntimeError(f"{SIMULATOR} printed no pseudo-terminal for {preset}")

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


@pytest.fixture
def start_sim():
    """Starts tqsense-sim with a preset and returns it; all are stopped after the test."""
    started: list[Simulator] = []

    def start(preset: str = "modulated-white") -> Simulator:
        started.append(Simulator(preset))
        return started[-1]

    yield start
    for simulator in started:
        simulator.stop()


@pytest.fixture
def port(start_sim) -> str:
    """The pseudo-terminal of a simulated instrument under modulated white at 60 Hz."""
    return start_sim().port
