"""References, target whites, pass/fail and the white for L*a*b*, through the simulator in the
tool's own process (virtual time)."""
import json
import math
import os

import pytest

from conftest import D65, TRUTH, run, run_json

D65_XY = (0.31271, 0.32902)
D65_XYZ = (D65_XY[0] / D65_XY[1], 1.0, (1 - D65_XY[0] - D65_XY[1]) / D65_XY[1])


def lab(v, white):
    def f(t):
        return t ** (1 / 3) if t > (6 / 29) ** 3 else t / (3 * (6 / 29) ** 2) + 4 / 29
    fx, fy, fz = (f(c / w) for c, w in zip(v, white))
    return (116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz))


def xyz_of(reading):
    return (reading["X"], reading["Y"], reading["Z"])


def test_a_saved_reading_is_the_reference(tmp_path):
    saved = tmp_path / "red.json"
    result, doc = run_json("--sim", "red-primary", "xyz", "30")
    saved.write_text(result.stdout)
    log = tmp_path / "red.jsonl"
    assert run("--sim", "red-primary", "xyz", "30", "--log", log).returncode == 0
    red = xyz_of(doc["readings"][0])
    for source in (saved, log, ",".join(map(str, red))):
        result, doc = run_json("--sim", "green-primary", "xyz", "30", "--reference", source,
                               "--white", "D65@100")
        assert result.returncode == 0, result.stderr
        fact, reading = doc["reference"], doc["readings"][0]
        assert (fact["X"], fact["Y"], fact["Z"]) == pytest.approx(red, rel=1e-6)
        # dE76 against the display's white, computed here.
        white = tuple(c * 100 for c in D65_XYZ)
        a, b = lab(xyz_of(reading), white), lab(red, white)
        assert reading["delta_e76_reference"] == pytest.approx(math.dist(a, b), rel=1e-3)
        assert reading["delta_e2000_reference"] > 50
        # The same display against itself.
        result, doc = run_json("--sim", "red-primary", "xyz", "30", "--reference", source,
                               "--white", "first")
        assert doc["readings"][0]["delta_e2000_reference"] < 0.1


@pytest.mark.parametrize("target, tolerance, status, passed", [
    ("D65", "0.5", 0, True),
    ("0.3127,0.3290", "0.5", 0, True),
    ("D50", "0.5", 5, False),
    ("4000K", "2", 5, False),
    ("4000K", "100", 0, True),
])
def test_the_target_white_and_the_tolerance(target, tolerance, status, passed):
    result, doc = run_json("--sim", "modulated-white", "xyz", "30", "--repeat", "2", "--target",
                           target, "--tolerance", tolerance)
    assert result.returncode == status, result.stderr
    assert doc["exit_code"] == status
    assert doc["status"] == ("ok" if passed else "out of tolerance")
    assert [r["pass"] for r in doc["readings"]] == [passed, passed]
    if not passed:
        assert "2 of 2 readings beyond the tolerance of dE2000" in result.stderr


def test_a_colour_temperature_target_is_daylight_unless_planckian():
    # Known points of the Planckian locus (CIE 1931 2-degree observer).
    for kelvin, x, y in [(2856, 0.4476, 0.4074), (6500, 0.3135, 0.3236)]:
        _, doc = run_json("--sim", "modulated-white", "xyz", "--target", f"{kelvin}K",
                          "--locus", "planckian")
        assert (doc["target"]["x"], doc["target"]["y"]) == pytest.approx((x, y), abs=2e-4)
    # CIE daylight: D65 is at 6504 K, D50 at 5003 K; a correct D65 display passes 6500K.
    for kelvin, x, y in [(6504, 0.3127, 0.3290), (5003, 0.3457, 0.3585)]:
        _, doc = run_json("--sim", "modulated-white", "xyz", "--target", f"{kelvin}K")
        assert (doc["target"]["x"], doc["target"]["y"]) == pytest.approx((x, y), abs=1.2e-4)
        assert doc["target"]["name"] == f"{kelvin} K (daylight)"
    result, doc = run_json("--sim", "steady-white", "xyz", "--target", "6500K", "--tolerance",
                           "0.5")
    assert result.returncode == 0 and doc["readings"][0]["delta_e2000_target"] < 0.5
    refused = run("--sim", "steady-white", "xyz", "--target", "3000K")
    assert refused.returncode == 2 and "--locus planckian" in refused.stderr


@pytest.mark.parametrize("white", ["D65@100", "95.047,100,108.883", "first"])
def test_the_white_for_lab(white):
    _, doc = run_json("--sim", "modulated-white", "xyz", "30", "--repeat", "2", "--white", white)
    first, second = doc["readings"]
    assert first["L"] == pytest.approx(100, abs=0.05)
    assert first["C"] < 0.05 and second["C"] < 0.05
    w = doc["white"]
    assert w[0] / w[1] == pytest.approx(D65[0], rel=1e-3)


@pytest.mark.parametrize("args, message", [
    (["--tolerance", "1"], "--tolerance needs --reference or --target"),
    (["--target", "D75"], "--target"),
    (["--target", "0.9,0.9"], "x + y at most 1"),
    (["--reference", "nothing.json"], "cannot read the reference file nothing.json: No such"),
    (["--plot-space", "uv"], "--plot-space needs --plot"),
    (["--plot", "p.svg", "--plot-space", "lab"], "xy or uv"),
    (["--watch", "--repeat", "3"], "give no --repeat"),
    (["--csv", "--watch"], "--csv does not go with"),
    (["--plot", "/nonexistent/p.svg"], "--plot: cannot create /nonexistent/p.svg: No such file"),
    (["--log", "/nonexistent/log.jsonl"], "--log: cannot create /nonexistent/log.jsonl: No such"),
])
def test_settings_that_cannot_be_used(args, message, tmp_path):
    if args[0] == "--csv":
        result = run("--csv", "--sim", "modulated-white", "xyz", *args[1:], cwd=tmp_path)
    else:
        result = run("--sim", "modulated-white", "xyz", *args, cwd=tmp_path)
    assert result.returncode == 2
    assert message in result.stderr


# A reference file is read as a CCMX is (a regular file of a bounded size) and its reading
# checked as the command line's X,Y,Z is; the reading that counts is the last one.
REFERENCE_FILES = [
    ("empty.json", json.dumps({"readings": []}), "holds no reading with X, Y and Z"),
    ("negative.json", json.dumps({"X": 1, "Y": -5, "Z": 1}),
     "--reference: the reading in {path}: Y must be 0 to 1e+09 (got -5)"),
    ("zero.jsonl", '{"X": 1, "Y": 2, "Z": 3}\n{"X": 1, "Y": 0, "Z": 1}\n',
     "--reference: the reading in {path}: Y must be above 0"),
    ("huge.json", json.dumps({"readings": [{"X": 1e300, "Y": 1, "Z": 1}]}),
     "X must be 0 to 1e+09 (got 1e+300)"),
    ("/dev/zero", None, "/dev/zero is not a regular file (a device, FIFO or socket), so not a "
                        "reference file"),
    ("fifo", None, "is not a regular file"),  # and nothing blocks
    ("folder", None, "is a directory, not a reference file"),
    ("large.jsonl", None, "is larger than a reference file can be (at most 64 MiB)"),
]


@pytest.mark.parametrize("name,text,message", REFERENCE_FILES,
                         ids=[name for name, _, _ in REFERENCE_FILES])
def test_a_reference_file_that_cannot_be_used(tmp_path, name, text, message):
    path = tmp_path / name if not name.startswith("/") else name
    if text is not None:
        path.write_text(text)
    elif name == "fifo":
        os.mkfifo(path)
    elif name == "folder":
        path.mkdir()
    elif name == "large.jsonl":
        with open(path, "wb") as f:
            f.truncate((64 << 20) + 1)
    result = run("--sim", "modulated-white", "xyz", "--reference", path, timeout=20)
    assert result.returncode == 2
    assert message.format(path=path) in result.stderr
    assert result.stdout == ""


def test_a_reference_of_the_command_line_is_checked_alike():
    result = run("--sim", "modulated-white", "xyz", "--reference", "1,0,1")
    assert result.returncode == 2
    assert "--reference: Y must be above 0" in result.stderr
