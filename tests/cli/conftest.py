"""Runs tqsense-cli as a person does: a subprocess, its real output parsed.

The paths of the tool and of the pseudo-terminal simulator come from CTest's environment
(TQSENSE_CLI, TQSENSE_SIM)."""
import contextlib
import json
import os
import pathlib
import re
import select
import subprocess
import time

import pytest

CLI = os.environ["TQSENSE_CLI"]
SIM = os.environ["TQSENSE_SIM"]


def _wire():
    """The framing string and the request codes, from the header the C++ code takes them from."""
    header = pathlib.Path(__file__).resolve().parents[2] / "wire" / "tqsense_wire.h"
    text = header.read_text()
    framing = re.search(r'#define TQ_WIRE_FRAMING "(\w{8})"', text).group(1).encode()
    codes = {name: int(value, 16)
             for name, value in re.findall(r"(CMD_\w+) = (0x[0-9A-F]+)", text)}
    assert len(codes) == 8, codes
    return framing, codes


FRAMING, REQUESTS = _wire()

D65 = (0.95047, 1.0, 1.08883)
# The simulator's displays and their true X, Y, Z in cd/m^2.
TRUTH = {
    "steady-white": tuple(120.0 * c for c in D65),
    "modulated-white": tuple(100.0 * c for c in D65),
    "dim-grey": tuple(0.5 * c for c in D65),
    "ntsc-grey": tuple(40.0 * c for c in D65),
    "modulated-120": tuple(80.0 * c for c in D65),
    "modulated-144": tuple(60.0 * c for c in D65),
    "bright-white": tuple(500.0 * c for c in D65),
    "blue-primary": (18.05, 7.22, 95.05),
    "red-primary": (41.24, 21.26, 1.93),
    "green-primary": (35.76, 71.52, 11.92),
}
D65_PRESETS = ["steady-white", "modulated-white", "dim-grey", "ntsc-grey", "modulated-120",
               "modulated-144", "bright-white"]


def run(*args, timeout=60, cwd=None):
    """The tool's exit status, stdout and stderr."""
    return subprocess.run([CLI, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, cwd=cwd)


def run_json(*args, **kwargs):
    result = run("--json", *args, **kwargs)
    return result, json.loads(result.stdout)


def events(stream):
    """A server-sent event stream's events as (name, data), until the stream ends."""
    name, data = None, None
    for line in iter(stream.readline, b""):
        line = line.decode().rstrip("\n")
        if line.startswith("event: "):
            name = line[7:]
        elif line.startswith("data: "):
            data = json.loads(line[6:])
        elif line == "" and name:
            yield name, data
            name, data = None, None


def within(measured, truth, fraction):
    return all(abs(m - t) <= fraction * abs(t) for m, t in zip(measured, truth))


def xyz(reading):
    return (reading["X"], reading["Y"], reading["Z"])


@contextlib.contextmanager
def simulator(preset, real_time=False, seconds=10, extra=()):
    """tqsense-sim serving `preset` on a pseudo-terminal; yields (path, process). The path is
    the first line it prints, waited for at most `seconds`; the process is ended afterwards.
    `extra`: more arguments of tqsense-sim (--fault, --xyz, --refresh)."""
    args = [SIM, "--preset", preset, "--exit-with-parent"]
    args += ([] if real_time else ["--virtual-time"]) + list(extra)
    # It ends with this process, or when the pipe on its standard input closes.
    process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        path = Lines(process.stdout).next(seconds).strip()
        assert path.startswith("/dev/"), path
        yield path, process
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
        process.stdin.close()


@contextlib.contextmanager
def pseudo_terminal():
    """A pseudo-terminal nobody answers on; yields (master fd, slave path)."""
    master, slave = os.openpty()
    try:
        yield master, os.ttyname(slave)
    finally:
        os.close(master)
        os.close(slave)


def pending_bytes(master):
    """What the tool wrote to the port and nobody read."""
    received = b""
    while select.select([master], [], [], 0.05)[0]:
        received += os.read(master, 4096)
    return received


class Lines:
    """A child's output line by line, each wait bounded. It reads the pipe itself, so that
    select() sees every line not yet read; communicate() later returns what follows
    `pending`."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self.pending = b""

    def next(self, seconds):
        end = time.monotonic() + seconds
        while b"\n" not in self.pending:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                pytest.fail(f"no line within {seconds} s (so far {self.pending!r})")
            chunk = os.read(self.fd, 4096)
            if not chunk:
                pytest.fail(f"the output ended (so far {self.pending!r})")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode() + "\n"
