"""Bright displays and long readings: a channel that counts 2^24 pulses in one measurement
wraps its 24-bit counter, so tqsense-cli measures such readings in blocks that stay below it
(one-shot readings, --adaptive, a session's reads and contrast). tqsense-sim on a
pseudo-terminal, in virtual time."""
import json
import subprocess

import pytest

from conftest import CLI, D65, run_json, simulator


def bright(y):
    return ("--xyz", ",".join(str(c * y) for c in D65))


def close_to(reading, y):
    return all(reading[k] == pytest.approx(c * y, rel=0.01) for k, c in zip("XYZ", D65))


CASES = [
    (500, ["xyz", "--seconds", "16.5"]),
    (1000, ["xyz", "--seconds", "10"]),
    (2000, ["xyz", "600", "--repeat", "2"]),
    (5000, ["xyz", "--seconds", "4"]),
    (5000, ["xyz-linear", "--seconds", "2"]),
    (3000, ["xyz", "--adaptive", "--min-seconds", "8", "--max-seconds", "10"]),
]


@pytest.mark.parametrize("y, args", CASES)
def test_one_shot_readings_stay_below_the_counters_reach(y, args):
    with simulator("steady-white", extra=bright(y)) as (port, _):
        result, doc = run_json("--port", port, *args)
    assert result.returncode == 0, result.stderr
    assert doc["status"] == "ok" and doc["readings"]
    for r in doc["readings"]:
        if args[0] == "xyz":
            assert close_to(r, y), r
        else:
            assert r["Y"] == pytest.approx(y, rel=0.05), r


def program(port, args, lines):
    result = subprocess.run([CLI, "--port", port, *args], input="\n".join(lines) + "\n",
                            capture_output=True, text=True, timeout=60)
    return result, [json.loads(line) for line in result.stdout.splitlines()]


def test_a_session_and_contrast_stay_below_the_counters_reach():
    with simulator("steady-white", extra=bright(4000)) as (port, _):
        result, lines = program(port, ["session"], ["read --seconds 12", "read 900", "quit"])
        assert result.returncode == 0, result.stderr
        readings = [line["reading"] for line in lines if line.get("reply") == "read"]
        assert len(readings) == 2 and all(close_to(r, 4000) for r in readings), readings
        result, lines = program(port, ["contrast", "--seconds", "8"], ["white", "black"])
    # The same display for both patches: whether black comes out darker is the noise's choice.
    assert result.returncode == 0 or "not darker than white" in result.stderr, result.stderr
    patches = [line["contrast_" + line["reply"]]["readings"][0] for line in lines
               if line.get("reply") in ("white", "black")]
    assert len(patches) == 2 and all(close_to(r, 4000) for r in patches), patches
