"""The session's line protocol as the README states it, driven as a program drives it: write a
command, read lines until its one reply (carrying the id given), skip what is marked as an
event. The patches change between commands through tqsense-sim's control socket."""
import json
import socket
import subprocess

import pytest

from conftest import CLI, D65, Lines, simulator

PATCHES = [(0.6400, 0.3300, 30.0), (0.3000, 0.6000, 80.0), (0.1500, 0.0600, 8.0),
           (0.3127, 0.3290, 120.0)]
REPLY_KEYS = {"reply", "ok", "error", "warnings"}


def xyz_of(x, y, big_y):
    return (x / y * big_y, big_y, (1 - x - y) / y * big_y)


class Client:
    def __init__(self, port, *options):
        self.tool = subprocess.Popen([CLI, "--port", port, *options], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = Lines(self.tool.stdout)
        self.start = []
        while True:
            line = json.loads(self.lines.next(20))
            if line.get("ready"):
                self.commands = line["commands"]
                break
            assert "fact" in line and "event" not in line, line
            self.start.append(line)
        self.events = []

    def ask(self, text, ident=None):
        self.tool.stdin.write(text + ("" if ident is None else f" id={ident}") + "\n")
        self.tool.stdin.flush()
        while True:
            line = json.loads(self.lines.next(30))
            if "event" in line:
                self.events.append(line)
                continue
            assert REPLY_KEYS <= line.keys(), line
            assert line.get("id") == (None if ident is None else str(ident)), line
            return line

    def close(self):
        out, err = self.tool.communicate(timeout=30)
        out = self.lines.pending.decode() + out
        return self.tool.returncode, [json.loads(line) for line in out.splitlines()], err


def control(path, command):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(str(path))
        s.sendall(command.encode() + b"\n")
        assert s.makefile().readline().strip() == "ok"


@pytest.mark.parametrize("options", [[], ["--white", "D65@120"], ["--white", "first"],
                                     ["--reference", "50,50,50"]])
def test_every_read_is_answered_with_the_patch_it_measured(tmp_path, options):
    path = tmp_path / "control"
    with simulator("steady-white", extra=("--control", path)) as (port, _):
        client = Client(port, "session", "12", *options)
        assert client.commands == ["read", "reference", "white", "rate", "info", "quit"]
        for n, (x, y, big_y) in enumerate(PATCHES * 2, start=1):
            control(path, "xyz %r %r %r" % xyz_of(x, y, big_y))
            reply = client.ask("read", ident=n)
            assert (reply["reply"], reply["ok"], reply["error"]) == ("read", True, None)
            # The patch it measured, not the one before (the blue primary reads 5 % low).
            assert reply["reading"]["Y"] == pytest.approx(big_y, rel=0.1), reply
            assert reply["reading"]["reading"] == n
        assert client.ask("info", ident="last")["device"]["serial_number"] == "TQS00427"
        assert client.ask("quit")["ok"]
        status, tail, err = client.close()
    assert status == 0, err
    assert client.events == [] and tail[-1]["event"] == "end" and tail[-1]["status"] == "ok"


def test_errors_are_replies_and_watch_readings_are_events(tmp_path):
    with simulator("steady-white") as (port, _):
        client = Client(port, "session", "6", "--watch")
        bad = client.ask("read 0", ident=1)
        assert (bad["reply"], bad["ok"], bad["input"]) == ("read", False, "read 0 id=1")
        assert "frame count" in bad["error"]
        assert not client.ask("frobnicate", ident=2)["ok"]
        assert not client.ask("", ident=3)["ok"]
        white = client.ask("white", ident=4)
        assert white["ok"] and len(white["white"]) == 3
        assert client.ask("quit", ident=5)["ok"]
        status, tail, err = client.close()
    assert status == 0, err
    events = client.events + tail
    assert events and all("event" in line for line in events)
    assert {line["event"] for line in events} <= {"reading", "fact", "end"}


def test_contrast_without_its_black_patch_is_no_result():
    for script in ["white\n", "white\nquit\n", ""]:
        result = subprocess.run([CLI, "--sim", "dim-grey", "contrast", "6"], input=script,
                                capture_output=True, text=True, timeout=60)
        end = json.loads(result.stdout.splitlines()[-1])
        assert result.returncode == 1 and end["status"] == "failed", script
        assert "no contrast ratio" in end["error"]["message"]
        assert not any("contrast" in line for line in result.stdout.splitlines()[:-1]
                       if '"contrast":' in line)
    # The last command needs no newline.
    result = subprocess.run([CLI, "--sim", "dim-grey", "contrast", "6"], input="white\nblack",
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr


def test_each_read_takes_its_own_target_and_reference(tmp_path):
    """A sequence of whites, each read against its own target within the tolerance; the run's
    --target stays for the reads that give none."""
    path = tmp_path / "control"
    whites = [("D65", (0.3127, 0.3290)), ("D50", (0.3457, 0.3585)), ("0.3,0.31", (0.3, 0.31))]
    with simulator("steady-white", extra=("--control", path, "--noise", "off")) as (port, _):
        client = Client(port, "session", "12", "--target", "D65", "--tolerance", "1",
                        "--white", "D65@100")
        for n, (target, (x, y)) in enumerate(whites, start=1):
            control(path, "xyz %r %r %r" % xyz_of(x, y, 100.0))
            reading = client.ask(f"read --target {target}", ident=n)["reading"]
            assert reading["pass"] and reading["delta_e2000_target"] < 1, json.dumps(reading)
        reference = "%r,%r,%r" % xyz_of(0.3, 0.31, 100.0)
        reading = client.ask(f"read 6 --reference {reference}")["reading"]
        assert reading["delta_e2000_reference"] < 1 and reading["reference"]["Y"] == 100.0
        assert not reading["pass"]  # the run's D65 target still applies
        refused = client.ask("read --target 6500K --target D65", ident="twice")
        assert not refused["ok"] and "each once" in refused["error"]
        client.ask("quit")
        status, tail, err = client.close()
    assert status == 5, err  # the last read was beyond the tolerance of the run's target
