"""tqsense-sim on a pseudo-terminal, a fresh one for each test, answering in virtual time (or in
real time), with exact converters (--noise off): the tests compare the package's values with the
display's to 0.5 %.

TQSENSE_SIM names the simulator (default: tqsense-sim on the PATH); TQSENSE_CLI the command-line
tool (default: tqsense-cli beside the simulator).
"""

from __future__ import annotations

import os
import signal
import subprocess

import pytest

SIMULATOR = os.environ.get("TQSENSE_SIM", "tqsense-sim")
CLI = os.environ.get("TQSENSE_CLI", os.path.join(os.path.dirname(SIMULATOR), "tqsense-cli"))

# A runner may start the tests with SIGINT ignored (as a shell without job control starts a
# command in the background) or blocked, and every process started from here inherits that: the
# hosts that the tests interrupt need Ctrl-C delivered as a terminal delivers it.
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


class Simulator:
    """tqsense-sim answering in virtual time (at once), or as a real instrument takes."""

    def __init__(self, preset: str, real_time: bool = False, options: tuple = ()) -> None:
        timing = [] if real_time else ["--virtual-time"]
        self.process = subprocess.Popen(
            # It ends with this process, or when the pipe on its standard input closes.
            [SIMULATOR, *timing, "--noise", "off", "--preset", preset, *options,
             "--exit-with-parent"],
            stdin=subprocess.PIPE,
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
        self.process.stdin.close()


@pytest.fixture
def start_sim():
    """Starts tqsense-sim with a preset (and further options of its command line, such as
    ("--xyz", "X,Y,Z")) and returns it; all are stopped after the test."""
    started: list[Simulator] = []

    def start(
        preset: str = "modulated-white", real_time: bool = False, options: tuple = ()
    ) -> Simulator:
        started.append(Simulator(preset, real_time, options))
        return started[-1]

    yield start
    for simulator in started:
        simulator.stop()


@pytest.fixture
def port(start_sim) -> str:
    """The pseudo-terminal of a simulated instrument under modulated white at 60 Hz."""
    return start_sim().port
