"""contrast: in one session a reading of white, then of black (prompted on a terminal, commands
for a program), and their ratio with the black level."""
import json
import re
import subprocess

import pytest

from conftest import CLI, TRUTH, simulator

# Exact converters: the session's values are compared with the display's and with printed digits.
EXACT = ("--noise", "off")
from terminal import Terminal


def test_a_program_reads_white_then_black():
    with simulator("dim-grey", real_time=True, extra=EXACT) as (port, _):
        result = subprocess.run([CLI, "--port", port, "contrast", "12"],
                                input="black\nwhite\nblack\n", capture_output=True, text=True,
                                timeout=60)
    assert result.returncode == 0, result.stderr
    lines = [json.loads(line) for line in result.stdout.splitlines()]
    answered = [line for line in lines if "reply" in line]
    assert [(a["reply"], a["ok"]) for a in answered] == [("black", False), ("white", True),
                                                         ("black", True)]  # white comes first
    assert answered[0]["input"] == "black"
    white, black = answered[1]["contrast_white"], answered[2]["contrast_black"]
    contrast = answered[2]["contrast"]
    assert white["Y"] == pytest.approx(TRUTH["dim-grey"][1], rel=0.02)
    assert contrast["white_cd_m2"] == white["Y"] and contrast["black_cd_m2"] == black["Y"]
    assert contrast["ratio"] == pytest.approx(white["Y"] / black["Y"], rel=1e-12)
    assert lines[-1]["status"] == "ok"


def test_a_person_is_prompted_for_each_patch():
    with simulator("dim-grey", real_time=True, extra=EXACT) as (port, _):
        term = Terminal("--port", port, "contrast", "12")
        term.wait_for("on a white patch and press Enter")
        term.type("\r")
        term.wait_for("white: Y ")
        term.wait_for("on a black patch and press Enter")
        term.type("\r")
        screen = term.wait_for("cd/m^2)")
        status = term.close()
    assert status == 0, term.screen
    found = re.search(r"contrast (\S+):1  \(white (\S+) cd/m\^2, black (\S+) cd/m\^2\)", screen)
    assert found, screen
    ratio, white, black = map(float, found.groups())
    # Six significant digits of the black level, not a rounded 0.50.
    assert len(found.group(3).replace(".", "").lstrip("0")) == 6
    assert ratio == pytest.approx(white / black, rel=1e-4)
