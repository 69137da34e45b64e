"""contrast: in one session a reading of white, then of black (prompted on a terminal, commands
for a program), and their ratio with the black level: to the digits its uncertainty allows, a
lower bound for a black below what the readings resolve, an error for swapped patches. The
patch under the instrument changes through tqsense-sim's control socket."""
import json
import math
import re
import socket
import subprocess

import pytest

from conftest import CLI, D65, Lines, simulator
from terminal import Terminal

# Exact converters: the session's values are compared with the display's and with printed digits.
EXACT = ("--noise", "off")


def control(path, y):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(str(path))
        s.sendall(("xyz %r %r %r\n" % tuple(c * y for c in D65)).encode())
        assert s.makefile().readline().strip() == "ok"


def contrast(port, path, white, black, *options, script=("white", "black")):
    """The replies of a program's contrast run, the patch set before each command."""
    tool = subprocess.Popen([CLI, "--port", port, "contrast", *options], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = Lines(tool.stdout)
    while "ready" not in json.loads(lines.next(20)):
        pass
    replies = []
    for command in script:
        control(path, white if command == "white" else black)
        tool.stdin.write(command + "\n")
        tool.stdin.flush()
        replies.append(json.loads(lines.next(60)))
    out, err = tool.communicate(timeout=60)
    end = json.loads((lines.pending.decode() + out).splitlines()[-1])
    return tool.returncode, replies, end, err


def digits_allowed(ratio, uncertainty):
    place = math.floor(math.log10(uncertainty))
    return round(ratio, -place)


def test_a_program_reads_white_then_black(tmp_path):
    path = tmp_path / "control"
    with simulator("steady-white", extra=("--control", path) + EXACT) as (port, _):
        status, replies, end, err = contrast(port, path, 100.0, 0.5, "12",
                                             script=("black", "white", "black"))
    assert status == 0, err
    assert [(r["reply"], r["ok"]) for r in replies] == [("black", False), ("white", True),
                                                        ("black", True)]  # white comes first
    assert replies[0]["input"] == "black"
    white, black = replies[1]["contrast_white"], replies[2]["contrast_black"]
    result = replies[2]["contrast"]
    assert white["Y"] == pytest.approx(100.0, rel=0.01)
    assert black["Y"] == pytest.approx(0.5, rel=0.02)
    assert result["white_cd_m2"] == white["Y"] and result["black_cd_m2"] == black["Y"]
    assert result["ratio"] == pytest.approx(white["Y"] / black["Y"], rel=1e-12)
    assert not result["lower_bound"] and result["ratio_uncertainty"] > 0
    assert float(result["ratio_text"]) == digits_allowed(result["ratio"],
                                                         result["ratio_uncertainty"])
    assert end["status"] == "ok"


@pytest.mark.parametrize("black, options, bound", [
    (0.1, ["60"], False), (0.1, ["60", "--repeat", "8"], False), (0.0001, ["60"], True),
    (0.001, ["--adaptive"], None)])
def test_a_dark_black_is_resolved_or_a_lower_bound(tmp_path, black, options, bound):
    """With noise: the uncertainty covers the spread of 1 s readings of a 0.1 cd/m^2 black (about
    8 %), and a black the pulses cannot resolve gives "at least N:1", never a made-up ratio."""
    path = tmp_path / "control"
    with simulator("steady-white", extra=("--control", path)) as (port, _):
        status, replies, end, err = contrast(port, path, 100.0, black, *options)
    assert status == 0, err
    patch = replies[1]["contrast_black"]
    result = replies[1]["contrast"]
    assert len(patch["readings"]) == (8 if "--repeat" in options else 1)
    assert patch["Y"] == pytest.approx(sum(r["Y"] for r in patch["readings"]) / len(
        patch["readings"]), rel=1e-9)
    sigma = result["black_uncertainty_cd_m2"]
    if bound is not None:
        assert result["lower_bound"] == bound
    if black == 0.1:
        assert 0.05 * black < sigma * math.sqrt(len(patch["readings"])) < 0.2 * black
    if not result["lower_bound"]:
        assert abs(patch["Y"] - black) < 4 * sigma
        assert float(result["ratio_text"]) == digits_allowed(result["ratio"],
                                                             result["ratio_uncertainty"])
    else:
        assert result["ratio_uncertainty"] is None and patch["Y"] < 2 * sigma
        assert result["ratio_text"] == "at least " + result["ratio_text"].split()[-1]
        assert float(result["ratio_text"].split()[-1]) <= result["ratio"] <= 100.0 / black
    if "--adaptive" in options:
        assert replies[1]["adaptive"]["seconds"] > replies[0]["adaptive"]["seconds"]


def test_swapped_patches_are_an_error(tmp_path):
    path = tmp_path / "control"
    with simulator("steady-white", extra=("--control", path) + EXACT) as (port, _):
        status, replies, end, err = contrast(port, path, 0.4, 100.0, "12")
    assert status == 1 and end["status"] == "failed"
    assert not replies[1]["ok"] and "not darker than white" in replies[1]["error"]
    assert "contrast" not in replies[1]


def test_a_person_is_prompted_for_each_patch(tmp_path):
    path = tmp_path / "control"
    with simulator("steady-white", real_time=True, extra=("--control", path) + EXACT) as (port,
                                                                                        _):
        control(path, 100.0)
        term = Terminal("--port", port, "contrast", "12")
        term.wait_for("on a white patch and press Enter")
        term.type("\r")
        term.wait_for("white: Y ")
        term.wait_for("on a black patch and press Enter")
        control(path, 0.5)
        term.type("\r")
        screen = term.wait_for("cd/m^2)")
        status = term.close()
    assert status == 0, term.screen
    found = re.search(r"contrast (\S+):1 \(\+/- (\S+)\)  \(white (\S+) cd/m\^2, black (\S+) "
                      r"cd/m\^2\)", screen)
    assert found, screen
    text, uncertainty, white, black = found.groups()
    # Six significant digits of the black level, not a rounded 0.50.
    assert len(black.replace(".", "").lstrip("0")) == 6
    assert float(text) == pytest.approx(digits_allowed(float(white) / float(black),
                                                       float(uncertainty)), rel=1e-3)
