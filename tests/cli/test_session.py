"""tqsense-cli session: one start-up and one refresh-rate detection, then readings on request;
a program talks to it one command a line over pipes, a person with keys on a terminal. Both run
over tqsense-sim on a pseudo-terminal in real time."""
import json
import signal
import subprocess
import termios
import time

import pytest

from conftest import CLI, TRUTH, Lines, simulator, within, xyz

# Exact converters: the session's values are compared with the display's and with printed digits.
EXACT = ("--noise", "off")
from terminal import Terminal

FRAMES = "12"  # 0.2 s readings keep the real-time runs short
LFLAG = 3  # in termios.tcgetattr()


def program(port, *options):
    return subprocess.Popen([CLI, "--port", port, "session", FRAMES, *options],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def replies(out):
    return [json.loads(line) for line in out.splitlines()]


def test_a_program_measures_with_one_start_up():
    script = ["read", "reference", "read 30", "read --seconds 0.1", "bogus", "read 0", "white",
              "read", "rate", "info", "reference please", "quit", "read"]
    with simulator("ntsc-grey", real_time=True, extra=EXACT) as (port, _):
        tool = program(port)
        out, err = tool.communicate("\n".join(script) + "\n", timeout=60)
    lines = replies(out)
    assert tool.returncode == 0, err
    start = [line["fact"] for line in lines[:lines.index({"ready": True, "commands": [
        "read", "reference", "white", "rate", "info", "quit"]})]]
    assert start == ["link", "device", "refresh"]
    # After ready one reply a command line, in order; the read after quit is not taken.
    answered = [line for line in lines if "reply" in line]
    assert [a["reply"] for a in answered] == [s.split()[0] for s in script[:-1]]
    assert [a["ok"] for a in answered] == [True] * 4 + [False] * 2 + [True] * 4 + [False, True]
    assert "reference" in answered[1] and "white" in answered[6] and "device" in answered[9]
    assert "refresh" in answered[8]
    readings = [a["reading"] for a in answered if a["reply"] == "read" and a["ok"]]
    assert [r["reading"] for r in readings] == [1, 2, 3, 4]
    assert [r["frames"] for r in readings] == [12, 30, 6, 12]
    for r in readings:
        assert within(xyz(r), TRUTH["ntsc-grey"], 0.01)
    assert "delta_e2000_reference" not in readings[0]
    # A dE needs the display's white: none before `white`, then both in its L*a*b*.
    assert all(r["delta_e2000_reference"] is None for r in readings[1:3])
    assert "needs the display's white" in answered[2]["warnings"][0]
    assert readings[3]["delta_e2000_reference"] < 0.5
    assert readings[3]["delta_e76_reference"] < 0.5
    # L*a*b* once there is a white: the last reading against the third is about L* 100, C* 0.
    assert readings[2]["L"] is None
    assert readings[3]["L"] == pytest.approx(100, abs=1) and readings[3]["C"] < 1
    errors = [a for a in answered if not a["ok"]]
    assert [e["input"] for e in errors] == ["bogus", "read 0", "reference please"]
    assert "unknown command 'bogus'" in errors[0]["error"]
    assert "frame count" in errors[1]["error"]
    end = lines[-1]
    assert (end["status"], end["exit_code"], end["error"]) == ("ok", 0, None)
    assert end["summary"]["Y"]["count"] == 4


@pytest.mark.parametrize("ending", ["eof", "sigint", "sigterm", "lost line"])
def test_a_session_ends_cleanly(ending):
    with simulator("ntsc-grey", real_time=True, extra=EXACT) as (port, sim):
        tool = program(port)
        lines = Lines(tool.stdout)
        while "ready" not in json.loads(lines.next(20)):
            pass
        tool.stdin.write("read\n")
        tool.stdin.flush()
        assert json.loads(lines.next(20))["reading"]["reading"] == 1
        # communicate() closes standard input: the end of the input for "eof".
        if ending in ("sigint", "sigterm"):
            tool.send_signal(signal.SIGINT if ending == "sigint" else signal.SIGTERM)
        elif ending == "lost line":
            sim.kill()
            sim.wait()
            tool.stdin.write("read\n")
            tool.stdin.flush()
        out, err = tool.communicate(timeout=30)
    end = json.loads((lines.pending.decode() + out).splitlines()[-1])
    expected = {"eof": ("ok", 0), "sigint": ("interrupted", 130), "sigterm": ("interrupted", 143),
                "lost line": ("failed", 1)}
    assert (end["status"], end["exit_code"]) == expected[ending], err
    assert tool.returncode == expected[ending][1]
    if ending == "lost line":
        assert "TQ_GetXYZEx failed" in end["error"]["message"]
        assert end["error"]["code"] == "EIO" and end["error"]["system"]


def test_a_person_reads_sets_a_reference_and_a_white_with_keys():
    with simulator("ntsc-grey", real_time=True, extra=EXACT) as (port, _):
        term = Terminal("--port", port, "session", FRAMES)
        term.wait_for("q or Esc: quit")
        term.type("r")
        term.wait_for("no reading yet")
        term.type("\r")
        term.wait_for("reading 1: Y ")
        assert float(term.wait_for(" cd/m^2").rsplit("Y ", 1)[1].split()[0]) == pytest.approx(
            40, rel=0.01)
        # The white first: a dE to the reference is taken in its L*a*b*.
        term.type("w")
        term.wait_for("white for L*a*b*")
        term.type("r")
        term.wait_for("reference: X 38.0")
        term.type(" ")
        term.wait_for("reading 2:")
        term.wait_for("to the reference: dE2000 0.0")
        term.type("\r")
        screen = term.wait_for("L* 100.0")
        term.type("f")
        term.wait_for("refresh rate 59.94")
        term.type("\x1b")
        status = term.close()
    assert status == 0, term.screen
    assert "statistics of 3 readings" in term.screen
    assert "CCT 6502 K" in screen or "CCT 650" in screen


def test_ctrl_c_typed_on_the_terminal_ends_the_session():
    with simulator("ntsc-grey", real_time=True, extra=EXACT) as (port, _):
        term = Terminal("--port", port, "session", FRAMES)
        term.wait_for("q or Esc: quit")
        term.type("\x03")
        status = term.close()
    assert status == 130, term.screen
    assert "interrupted by Ctrl-C" in term.screen


def test_a_stopped_session_gives_the_terminal_back_and_takes_it_again():
    """Ctrl-Z hands the shell its terminal as it was; after fg (which may have reset it) the keys
    work again without echo. The tool is a session leader here, whose Ctrl-Z cannot stop it, so
    the stop is SIGTSTP's handler run, then SIGSTOP with the shell's reset, then SIGCONT."""
    with simulator("ntsc-grey", real_time=True, extra=EXACT) as (port, _):
        term = Terminal("--port", port, "session", FRAMES)
        before = termios.tcgetattr(term.master)
        term.wait_for("q or Esc: quit")
        term.process.send_signal(signal.SIGSTOP)
        termios.tcsetattr(term.master, termios.TCSANOW, before)  # the shell's own settings
        term.process.send_signal(signal.SIGCONT)
        time.sleep(0.3)
        assert not termios.tcgetattr(term.master)[LFLAG] & (termios.ECHO | termios.ICANON)
        term.type(" ")
        term.wait_for("Y ")
        term.type("q")
        status = term.close()
    assert status == 0, term.screen


def test_quitting_at_once_leaves_the_terminal_as_it_was():
    """A second signal quits at once and runs no destructor: the keys' mode must not outlive
    the tool. Both signals arrive while the session waits for keys; the tool is stopped while
    they come, so that the first does not end the session before the second is there (typed
    twice, Ctrl-C would be one pending signal)."""
    with simulator("ntsc-grey", real_time=True) as (port, _):
        term = Terminal("--port", port, "session", FRAMES)
        before = termios.tcgetattr(term.master)
        term.wait_for("q or Esc: quit")
        assert not termios.tcgetattr(term.master)[LFLAG] & termios.ECHO
        term.process.send_signal(signal.SIGSTOP)
        term.type("\x03")  # Ctrl-C
        time.sleep(0.2)  # the terminal has raised SIGINT
        term.process.send_signal(signal.SIGTERM)
        term.process.send_signal(signal.SIGCONT)
        term.wait_for("quitting now")
        term.process.wait(timeout=10)
        after = termios.tcgetattr(term.master)
        status = term.close()
    # The tool's threads may take the two at once: either can be the second.
    assert status in (128 + signal.SIGINT, 128 + signal.SIGTERM), term.screen
    both = termios.ECHO | termios.ICANON
    assert before[LFLAG] & both == both
    assert after[LFLAG] & both == both, term.screen


def test_a_watching_session_takes_commands_between_readings():
    with simulator("ntsc-grey", real_time=True, extra=EXACT) as (port, _):
        tool = program(port, "--watch", "--white", "first")
        lines = Lines(tool.stdout)
        seen = []
        while len([line for line in seen if line.get("event") == "reading"]) < 3:
            seen.append(json.loads(lines.next(20)))
        tool.stdin.write("reference\n")
        tool.stdin.flush()
        while seen[-1].get("reply") != "reference":
            seen.append(json.loads(lines.next(20)))
        after = json.loads(lines.next(20))["reading"]
        tool.stdin.write("quit\n")
        out, err = tool.communicate(timeout=30)
    assert tool.returncode == 0, err
    assert "delta_e2000_reference" in after and after["delta_e2000_reference"] < 0.5
    assert json.loads(out.splitlines()[-1])["status"] == "ok"


def test_a_session_beyond_the_tolerance_ends_with_status_5():
    result = subprocess.run([CLI, "--sim", "modulated-white", "session", "--target", "3000K",
                             "--locus", "planckian", "--tolerance", "1"],
                            input="read\nread\nquit\n",
                            capture_output=True, text=True, timeout=60)
    lines = replies(result.stdout)
    assert result.returncode == 5
    assert [line["reading"]["pass"] for line in lines if "reading" in line] == [False, False]
    assert (lines[-1]["status"], lines[-1]["exit_code"]) == ("out of tolerance", 5)
