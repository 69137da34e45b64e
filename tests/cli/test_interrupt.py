"""Ctrl-C: the first press ends the running call at the next callback, the tool shuts down,
drains the instrument's late reply and prints what it measured; a second press quits at once."""
import contextlib
import json
import signal
import subprocess
import time

import pytest

from conftest import CLI, TRUTH, Lines, run_json, simulator, within, xyz


@contextlib.contextmanager
def link(kind):
    """The tool's link arguments: tqsense-sim on a pseudo-terminal, or the simulator in process,
    both in real time."""
    if kind == "port":
        with simulator("ntsc-grey", real_time=True) as (port, _):
            yield ["--port", port]
    else:
        yield ["--sim", "ntsc-grey", "--real-time"]


def start(args):
    return subprocess.Popen([CLI, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


@pytest.mark.parametrize("kind", ["port", "simulator"])
def test_first_interrupt_keeps_what_was_measured(kind):
    with link(kind) as args:
        tool = start([*args, "xyz", "60", "--repeat", "50"])
        lines = Lines(tool.stdout)
        assert lines.next(20).startswith("refresh rate 59.94")
        assert lines.next(20) == "reading 1 of 50\n"
        first = lines.next(20)
        tool.send_signal(signal.SIGINT)
        pressed = time.monotonic()
        out, err = tool.communicate(timeout=30)
        out = lines.pending.decode() + out
        took = time.monotonic() - pressed
        # The next session on the same line gets its own replies, not the interrupted one's.
        result, doc = run_json(*args, "xyz", "30")
    assert tool.returncode == 130
    assert first.startswith("X 38.0")
    assert "interrupted: finishing the running call (Ctrl-C again to quit at once)" in err
    assert err.rstrip().endswith("tqsense-cli: interrupted by Ctrl-C")
    assert "failed" not in err
    assert took < 5
    assert all(not line.startswith("reading 50") for line in out.splitlines())
    assert result.returncode == 0, result.stderr
    assert within(xyz(doc["readings"][0]), TRUTH["ntsc-grey"], 0.005)


def test_an_interrupted_json_run_is_still_one_document():
    with link("port") as args:
        tool = start(["--json", *args, "xyz", "30", "--repeat", "50"])
        time.sleep(6)  # start-up, the refresh rate and a few readings of half a second
        tool.send_signal(signal.SIGINT)
        out, _ = tool.communicate(timeout=30)
    doc = json.loads(out)
    assert tool.returncode == 130
    assert (doc["status"], doc["exit_code"], doc["error"]["message"]) == ("interrupted", 130,
                                                               "interrupted by Ctrl-C")
    assert 1 <= len(doc["readings"]) < 50
    assert doc["summary"]["X"]["count"] == len(doc["readings"]) or len(doc["readings"]) == 1
    for reading in doc["readings"]:
        assert within(xyz(reading), TRUTH["ntsc-grey"], 0.005)


def test_a_second_interrupt_quits_at_once():
    with link("port") as args:
        tool = start([*args, "xyz", "900"])  # 15 s of counting
        assert Lines(tool.stdout).next(20).startswith("refresh rate")
        time.sleep(0.5)
        tool.send_signal(signal.SIGINT)
        errors = Lines(tool.stderr)
        notice = ""
        while "waiting up to" not in notice:
            notice = errors.next(10)
        tool.send_signal(signal.SIGINT)
        pressed = time.monotonic()
        _, err = tool.communicate(timeout=10)
        took = time.monotonic() - pressed
    assert "for the instrument to finish the interrupted request" in notice
    assert tool.returncode == 130
    assert "interrupted again: quitting now" in err
    assert took < 1
