"""--watch reads until Ctrl-C: on a terminal one block redrawn in place, elsewhere one JSON line
per reading; Ctrl-C ends it with the statistics of what was read. Over tqsense-sim on a
pseudo-terminal in real time."""
import json
import signal
import subprocess

from conftest import CLI, TRUTH, Lines, simulator, within, xyz

# Exact converters: the session's values are compared with the display's and with printed digits.
EXACT = ("--noise", "off")
from terminal import Terminal


def test_json_lines_until_ctrl_c_then_the_statistics():
    with simulator("ntsc-grey", real_time=True, extra=EXACT) as (port, _):
        tool = subprocess.Popen([CLI, "--port", port, "xyz", "12", "--watch", "--target", "D65"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines = Lines(tool.stdout)
        readings = []
        while len(readings) < 4:
            line = json.loads(lines.next(20))
            if "reading" in line:
                readings.append(line)
        tool.send_signal(signal.SIGINT)
        out, _ = tool.communicate(timeout=30)
    rest = [json.loads(line) for line in (lines.pending.decode() + out).splitlines()]
    readings += [line for line in rest if "reading" in line]
    end = rest[-1]
    assert tool.returncode == 130
    assert (end["status"], end["exit_code"]) == ("interrupted", 130)
    assert [r["reading"] for r in readings] == list(range(1, len(readings) + 1))
    assert end["summary"]["Y"]["count"] == len(readings)
    for r in readings:
        assert within(xyz(r), TRUTH["ntsc-grey"], 0.01)
        assert r["delta_e2000_target"] < 1


def test_a_terminal_sees_one_block_redrawn():
    with simulator("ntsc-grey", real_time=True, extra=EXACT) as (port, _):
        term = Terminal("--port", port, "xyz", "12", "--watch", "--target", "6500K")
        term.wait_for("reading 1")
        term.wait_for("reading 3")
        term.type("\x03")
        status = term.close()
    assert status == 130
    screen = term.screen
    # Each block after the first goes back up over the one before and clears its lines.
    first = screen.index("reading 1")
    assert "\x1b[4A" not in screen[:first]
    assert screen.count("\x1b[4A") >= 2
    block = screen.split("\x1b[4A")[1]
    assert block.count("\x1b[2K") == 4
    assert "dE2000 to the target" in block and "CCT 650" in block
    assert "statistics of" in screen
