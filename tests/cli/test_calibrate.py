"""calibrate and profile over the simulator's display models, each patch shown through the
pattern window and painted on the simulated display by the tests' eye (eye_page.py). What the
curves and the profile do is checked against the models' own truth (tqsense-sim --truth) with
the tests' own colour arithmetic (colour_reference.py), and the profile is read back by Little
CMS's transicc as an independent reader."""
import json
import math
import os
import random
import re
import signal
import struct
import subprocess
import time

import pytest

from colour_reference import bradford, ciede2000, lab, mat_vec
from conftest import CLI, SIM, run
from eye_page import Eye, display, run_shown

D65 = (0.3127, 0.3290)
WINDOW = 10  # the commands' default window, on a black background


def truth(model, levels):
    """X, Y, Z the model gives for each R, G, B in the commands' window."""
    args = [SIM, "--display", model]
    for r, g, b in levels:
        args += ["--truth", f"{r},{g},{b},{WINDOW},0"]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return [tuple(map(float, line.split())) for line in out.splitlines()]


def read_curves(path):
    with open(path) as f:
        assert f.readline() == "tqsense calibration curves\n"
        rows = [tuple(map(float, line.split())) for line in f if line.strip()]
    return [[row[1 + c] for row in rows] for c in range(3)]


def through(curves, level):
    """An 8-bit level through a curve table, as the page paints it."""
    table = curves
    x = level / 255 * (len(table) - 1)
    i = min(int(x), len(table) - 2)
    v = table[i] + (x - i) * (table[i + 1] - table[i])
    return round(255 * v)


def uv(xyz):
    d = xyz[0] + 15 * xyz[1] + 3 * xyz[2]
    return 4 * xyz[0] / d, 9 * xyz[1] / d


def xyz_of(xy, y):
    return (xy[0] / xy[1] * y, y, (1 - xy[0] - xy[1]) / xy[1] * y)


def graded(model, curves, gamma):
    """The greys 5 % to 100 % through the curves against the target: D65 at the white's
    luminance, gamma over the display's black. (average dE2000, max, worst gamma, white du'v')."""
    levels = [round(255 * i / 20) for i in range(21)]
    shown = [tuple(through(curves[c], l) for c in range(3)) for l in levels]
    measured = truth(model, shown)
    black, white = measured[0], measured[-1]
    aim_white = xyz_of(D65, white[1])
    errors, gammas = [], []
    for level, m in zip(levels[1:], measured[1:]):
        v = level / 255
        y = black[1] + (white[1] - black[1]) * v ** gamma
        aim = tuple(black[k] + (aim_white[k] - black[k]) * (y - black[1]) / (aim_white[1] - black[1])
                    for k in range(3))
        errors.append(ciede2000(lab(m, aim_white), lab(aim, aim_white)))
        if 0.1 <= v <= 0.9:
            point = math.log((m[1] - black[1]) / (white[1] - black[1])) / math.log(v)
            gammas.append(abs(point - gamma))
    du = math.dist(uv(white), uv(aim_white))
    return sum(errors) / len(errors), max(errors), max(gammas), du


MODELS = [
    ("srgb", []),
    ("wide-gamut-lcd", []),
    ("oled", []),
    ("miscalibrated", []),
    ("slow-panel", ["--settle", "auto"]),
]


@pytest.mark.parametrize("model, pacing", MODELS, ids=[m for m, _ in MODELS])
def test_calibration_brings_every_model_to_the_target(tmp_path, model, pacing):
    curves = tmp_path / "display.cal"
    with display(model) as (port, control):
        status, doc, err = run_shown(port, control, "calibrate", "--out", str(curves),
                                     "--eotf", "2.2", *pacing)
    assert status == 0, err
    result = doc["calibration"]["result"]
    average, worst, gamma, du = graded(model, read_curves(curves), 2.2)
    # What the tool measured through its curves and what the model's truth says agree.
    assert average <= 1.0 and worst <= 2.0, (model, average, worst, result)
    assert gamma <= 0.05, (model, gamma)
    assert du <= 0.002, (model, du)
    assert result["average_de2000"] <= 1.0 and result["white_du_v"] <= 0.002, result
    assert 1 <= result["pass"] <= 4


def read_lengths(lines, asked):
    """Each patch line's frames against the rule: the asked length from 100 cd/m^2 up, longer
    in proportion below (from a glance, so within its scatter), at most four times as long."""
    for line in lines:
        expected = asked * min(4.0, max(1.0, 100.0 / line["Y"])) if line["Y"] > 0 else 4 * asked
        assert line["frames"] == pytest.approx(expected, rel=0.1), line
        assert line["seconds"] == pytest.approx(line["frames"] / 60.0), line


def test_calibration_with_noise_converges_too(tmp_path):
    # Readings of 5 s and a fixed seed; dark patches are read up to four times as long. The
    # greys' point gamma near 90 % is left to how the page rounds the curves to 8 bits: one
    # level of green moves it by 0.05 there, and with noise the curves' values move by a fifth of
    # a level, so that it lies at 0.02 to 0.06 over seeds 1 to 5 (0.05 without noise, above).
    curves = tmp_path / "display.cal"
    with display("miscalibrated", noise=True, extra=["--seed", "1"]) as (port, control):
        status, doc, err = run_shown(port, control, "calibrate", "--out", str(curves), "300",
                                     "--passes", "2")
    assert status == 0, err
    average, worst, gamma, du = graded("miscalibrated", read_curves(curves), 2.2)
    assert average <= 1.0 and worst <= 2.0 and gamma <= 0.07 and du <= 0.002, \
        (average, worst, gamma, du)
    # How long each patch was read: said in the output and in the run file.
    assert doc["reading_rule"]["longest_frames"] == 1200, doc["reading_rule"]
    patches = [r for r in doc["readings"] if r.get("type") == "patch"]
    read_lengths(patches, 300)
    assert {r["frames"] for r in patches if r["rgb"] == [0, 0, 0]} == {1200}
    with open(doc["run_file"]["path"]) as f:
        lines = [json.loads(line) for line in f]
    instrument = next(line for line in lines if line["type"] == "instrument")
    assert instrument["reading_rule"] == doc["reading_rule"]
    assert [line["frames"] for line in lines if line["type"] == "patch"] == \
        [r["frames"] for r in patches]


def test_a_target_the_display_cannot_reach_is_said_and_the_nearest_taken(tmp_path):
    curves = tmp_path / "display.cal"
    with display("srgb") as (port, control):
        status, doc, err = run_shown(port, control, "calibrate", "--out", str(curves),
                                     "--luminance", "400")
    assert status == 0, err
    assert any("gives at most" in w for w in doc["warnings"]), doc["warnings"]
    tables = read_curves(curves)
    assert max(t[-1] for t in tables) == pytest.approx(1.0, abs=1e-6)  # one channel at full
    assert all(b >= a for t in tables for a, b in zip(t, t[1:]))  # rising: nothing clips


def test_adjust_says_how_far_white_is_until_ctrl_c(tmp_path):
    with display("miscalibrated") as (port, control):
        tool = subprocess.Popen([CLI, "--port", port, "--json", "calibrate", "--adjust"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                cwd=tmp_path)
        for line in tool.stderr:
            found = re.search(r"open (http://\S+) on the screen", line)
            if found:
                Eye(found.group(1), control)
                break
        time.sleep(3)
        tool.send_signal(signal.SIGINT)
        out, err = tool.communicate(timeout=60)
    assert tool.returncode == 130, err
    document = json.loads(out)
    # Without --out the run file is named after the command.
    assert re.fullmatch(r"calibrate-\d{8}-\d{6}\.ndjson", document["run_file"]["path"])
    assert (tmp_path / document["run_file"]["path"]).is_file()
    readings = [r for r in document["readings"] if r.get("type") == "adjust"]
    assert readings, out
    # The miscalibrated white is warm: red above the D65 white, blue below.
    red, green, blue = readings[-1]["rgb_off_percent"]
    assert red > 1.0 and blue < -1.0, readings[-1]


@pytest.mark.parametrize("arguments, message", [
    (["calibrate"], "--out"),
    (["calibrate", "--out", "x.cal", "--eotf", "pq"], "--eotf"),
    (["calibrate", "--out", "x.cal", "--luminance", "80", "--black", "90"], "--black"),
    (["calibrate", "--out", "/"], "--out"),
    (["profile", "--out", "p.icc", "--cube-size", "20"], "--cube-size"),
    (["profile", "--out", "p.icc", "--curves", "/nonexistent.cal"], "calibration curves"),
])
def test_unusable_settings_are_refused_before_start_up(tmp_path, arguments, message):
    result = run("--sim", "ntsc-grey", *arguments, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert message in result.stderr


def icc_tags(path):
    data = open(path, "rb").read()
    version = data[8:12]
    count = struct.unpack(">I", data[128:132])[0]
    tags = {data[132 + 12 * i:136 + 12 * i].decode() for i in range(count)}
    return version, tags, data


def transicc_xyz(profile, levels):
    """X, Y, Z (D50, white 100) of device R, G, B through the profile, by Little CMS's own tool."""
    text = "".join(f"{r} {g} {b}\n" for r, g, b in levels)
    out = subprocess.run(["transicc", "-i", str(profile), "-o", "*XYZ", "-t1", "-n"], input=text,
                         capture_output=True, text=True, check=True).stdout
    values = [tuple(map(float, line.split())) for line in out.splitlines() if line.strip()]
    assert len(values) == len(levels), out
    return values


D50 = (0.9642, 1.0, 0.8249)


# srgb is additive; wide-gamut-lcd and miscalibrated are not (their colours 1.5 % and 1 %
# darker than their channels add up to), which a matrix/shaper profile cannot hold: they give
# about 0.14 and 0.09 dE2000 on average, 0.28 and 0.24 at most.
@pytest.mark.parametrize("model", ["srgb", "wide-gamut-lcd", "miscalibrated"])
def test_the_profile_read_by_transicc_predicts_the_display(tmp_path, model):
    profile = tmp_path / "display.icc"
    with display(model) as (port, control):
        status, doc, err = run_shown(port, control, "profile", "--out", str(profile))
    assert status == 0, err
    rng = random.Random(7)
    levels = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(60)]
    levels += [(255, 255, 255)]
    measured = truth(model, levels)
    white = measured[-1]
    adapt = bradford(white, tuple(d * white[1] for d in D50))
    errors = []
    for m, p in zip(measured, transicc_xyz(profile, levels)):
        pcs = tuple(v / white[1] * 100 for v in mat_vec(adapt, m))
        errors.append(ciede2000(lab(pcs, tuple(100 * d for d in D50)),
                                lab(p, tuple(100 * d for d in D50))))
    average = sum(errors) / len(errors)
    print(f"{model}: dE2000 through the profile, average {average:.3f}, max {max(errors):.3f}")
    assert average <= 0.5 and max(errors) <= 1.5, (average, max(errors))


def test_the_profile_carries_its_tags_the_curves_and_a_cube(tmp_path):
    curves, profile, cube = tmp_path / "d.cal", tmp_path / "d.icc", tmp_path / "d.cube"
    with display("miscalibrated") as (port, control):
        status, _, err = run_shown(port, control, "calibrate", "--out", str(curves))
        assert status == 0, err
        status, doc, err = run_shown(port, control, "profile", "--out", str(profile), "--v4",
                                     "--curves", str(curves), "--cube", str(cube),
                                     "--cube-size", "17", "--description", "Desk monitor")
    assert status == 0, err
    version, tags, data = icc_tags(profile)
    assert version == b"\x04\x30\x00\x00"
    assert {"desc", "cprt", "wtpt", "chad", "rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC",
            "vcgt", "lumi", "dmdd", "dmnd"} <= tags
    assert data[84:100] != bytes(16)  # the profile ID
    assert b"Desk monitor" in data or "Desk monitor".encode("utf-16-be") in data
    lines = cube.read_text().splitlines()
    assert "LUT_3D_SIZE 17" in lines
    assert len([l for l in lines if l[:1].isdigit()]) == 17 ** 3
    # Measured through the curves, the greys are neutral: the check of the colour checker's
    # colours against the profile stays small.
    assert doc["profile"]["check"]["average_de2000"] < 1.5, doc["profile"]["check"]
    # The profile's patches are read as calibrate's are, and its run file says so.
    with open(doc["run_file"]["path"]) as f:
        lines = [json.loads(line) for line in f]
    assert next(l for l in lines if l["type"] == "instrument")["reading_rule"]["frames"] == 60
    read_lengths([l for l in lines if l["type"] == "patch"], 60)


def test_verify_reads_dark_patches_longer_as_calibrate_does(tmp_path):
    run_file = tmp_path / "run.ndjson"
    with display("wide-gamut-lcd") as (port, control):
        status, doc, err = run_shown(port, control, "verify", "--patches", "near-black",
                                     "--run", str(run_file))
    assert status == 0, err
    assert "at most 240 frame periods (4 s)" in doc["reading_rule"]["text"], doc["reading_rule"]
    lines = [json.loads(line) for line in run_file.read_text().splitlines()]
    assert next(l for l in lines if l["type"] == "instrument")["reading_rule"] == \
        doc["reading_rule"]
    patches = [l for l in lines if l["type"] == "patch"]
    read_lengths(patches, 60)
    assert {l["frames"] for l in patches if l["name"] != "white"} == {240}


def test_a_profile_that_cannot_be_written_leaves_nothing(tmp_path):
    profile = tmp_path / "no-such-folder" / "d.icc"
    result = run("--sim", "ntsc-grey", "profile", "--out", str(profile), cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert not profile.exists()
