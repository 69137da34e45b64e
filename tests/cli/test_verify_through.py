"""verify after calibrate and profile, over the simulator's display models with the tests' eye
on the page (eye_page.py): --curves shows every patch through the calibration curves, as
calibrate and profile do, and the run file keeps them for a resume and for report; --profile
compares every patch with what the profile predicts, from the run file alone afterwards."""
import json
import struct

import pytest

from colour_reference import bradford, ciede2000, lab, mat_vec
from conftest import run, run_json
from eye_page import display, run_shown
from test_calibrate import D50, read_curves, through, transicc_xyz

# Cheap: greys and a few colours, the readings of virtual time, no noise, no settle.
FAST = ["20", "--settle", "0"]
GREYS = ["--patches", "greyscale:11", "--eotf", "2.2"]


@pytest.fixture(scope="module")
def calibrated(tmp_path_factory):
    """The miscalibrated model's curves to D65 and gamma 2.2."""
    folder = tmp_path_factory.mktemp("calibrated")
    curves = folder / "display.cal"
    with display("miscalibrated") as (port, control):
        status, doc, err = run_shown(port, control, "calibrate", "--out", str(curves), *FAST)
    assert status == 0, err
    return curves


@pytest.fixture(scope="module")
def profiled(tmp_path_factory, calibrated):
    """The miscalibrated model's profile, measured through its curves, as calibrate and profile
    leave them."""
    profile = tmp_path_factory.mktemp("profiled") / "display.icc"
    with display("miscalibrated") as (port, control):
        status, doc, err = run_shown(port, control, "profile", "--out", str(profile), "--curves",
                                     str(calibrated), "--description", "Desk monitor", *FAST)
    assert status == 0, err
    return profile


def verify(model, run_file, *args):
    with display(model) as (port, control):
        return run_shown(port, control, "verify", "--run", str(run_file), *FAST, *args)


def report_json(run_file):
    result, doc = run_json("report", run_file)
    assert result.returncode in (0, 5), result.stderr
    return doc["verification"]


def test_the_curves_bring_the_display_within_a_tolerance_it_fails_alone(tmp_path, calibrated):
    tolerance = ["--tolerance", "avg=1.0"]
    status, alone, err = verify("miscalibrated", tmp_path / "alone.ndjson", *GREYS, *tolerance)
    assert status == 5, err
    run_file = tmp_path / "through.ndjson"
    status, doc, err = verify("miscalibrated", run_file, *GREYS, *tolerance, "--curves",
                              str(calibrated))
    assert status == 0, err
    v = doc["verification"]
    assert v["tolerance"]["pass"] and alone["verification"]["tolerance"]["avg"]["value"] > 1.0
    assert v["settings"]["curves"] == {"file": str(calibrated), "entries": 1024}
    # Every patch was painted through the curves, as the page paints them.
    tables = read_curves(calibrated)
    for patch in v["patches"]:
        assert patch["painted"] == [through(tables[c], patch["rgb"][c]) for c in range(3)], patch
    # The report is made from the run file alone, the same as the live one, and says the curves.
    assert report_json(run_file) == v
    text = run("report", run_file).stdout
    assert f"measured through the calibration curves {calibrated}" in text, text


def test_a_resumed_run_is_shown_through_the_curves_its_file_keeps(tmp_path, calibrated):
    run_file = tmp_path / "run.ndjson"
    status, doc, err = verify("miscalibrated", run_file, *GREYS, "--curves", str(calibrated))
    assert status == 0, err
    whole = doc["verification"]
    # The run cut short after its sixth patch, and the curves file gone.
    lines = run_file.read_text().splitlines(keepends=True)
    sixth = [i for i, l in enumerate(lines) if json.loads(l)["type"] == "patch"][5]
    run_file.write_text("".join(lines[:sixth + 1]))
    calibrated.rename(calibrated.with_suffix(".gone"))
    try:
        with display("miscalibrated") as (port, control):
            # No FRAMES: the resumed patches are read as long as the run's first ones.
            status, doc, err = run_shown(port, control, "verify", "--resume", str(run_file))
    finally:
        calibrated.with_suffix(".gone").rename(calibrated)
    assert status == 0, err
    assert doc["run_file"]["to_measure"] == len(whole["patches"]) - 6
    sessions = [json.loads(l) for l in run_file.read_text().splitlines()]
    assert [l["frames"] for l in sessions if l["type"] == "instrument"] == [20, 20]
    resumed = doc["verification"]
    tables = read_curves(calibrated)
    for before, after in zip(whole["patches"], resumed["patches"]):
        assert after["painted"] == [through(tables[c], after["rgb"][c]) for c in range(3)], after
        assert after["painted"] == before["painted"], after
        # The readings of a virtual instrument differ in their fifth digit from run to run.
        assert after["de2000"] == pytest.approx(before["de2000"], abs=0.05), after["name"]


COLOURS = ["--patches", "greyscale:11,primaries,secondaries,colorchecker"]


def test_verified_through_its_curves_the_display_is_what_its_profile_predicts(tmp_path,
                                                                              calibrated,
                                                                              profiled):
    run_file = tmp_path / "run.ndjson"
    status, doc, err = verify("miscalibrated", run_file, *COLOURS, "--curves", str(calibrated),
                              "--profile", str(profiled), "--tolerance", "avg=0.5,max=1.5")
    assert status == 0, err
    v = doc["verification"]
    # As close as the profile's own read-back of the colour checker comes.
    assert v["summary"]["de"]["average"] <= 0.5 and v["summary"]["de"]["max"] <= 1.5, v["summary"]
    header = profiled.read_bytes()
    assert v["target"]["profile"] == {
        "file": str(profiled), "description": "Desk monitor", "id": header[84:100].hex(),
        "id_computed": False, "kind": "matrix/shaper", "version": "2.4"}
    assert "adapted (Bradford) from its white to the measured white" in v["target"]["adaptation"]
    # Each target is Little CMS's own reading of the profile (transicc, relative colorimetric),
    # taken from D50 to the measured white.
    white = tuple(v["summary"]["white"][k] for k in "XYZ")
    adapt = bradford(D50, tuple(c / white[1] for c in white))
    levels = [tuple(p["rgb"]) for p in v["patches"]]
    for patch, pcs in zip(v["patches"], transicc_xyz(profiled, levels)):
        expected = tuple(c * white[1] / 100 for c in mat_vec(adapt, pcs))
        target = tuple(patch["target"][k] for k in "XYZ")
        assert ciede2000(lab(target, white), lab(expected, white)) < 0.05, patch["name"]
    # report makes the same from the run file, without the profile or the curves at hand.
    for f in (profiled, calibrated):
        f.rename(f.with_suffix(".away"))
    try:
        assert report_json(run_file) == v
        text = run("report", run_file).stdout
    finally:
        for f in (profiled, calibrated):
            f.with_suffix(".away").rename(f)
    assert f'the display profile {profiled}, "Desk monitor", profile ID {header[84:100].hex()}' \
        in text, text


def test_a_profile_of_one_display_fails_on_another(tmp_path, calibrated, profiled):
    status, doc, err = verify("wide-gamut-lcd", tmp_path / "run.ndjson", *COLOURS, "--curves",
                              str(calibrated), "--profile", str(profiled), "--tolerance",
                              "avg=0.5,max=1.5")
    assert status == 5, err
    assert doc["verification"]["summary"]["de"]["max"] > 1.5


@pytest.mark.parametrize("absolute", [False, True], ids=["white-relative", "absolute"])
def test_the_uncalibrated_white_is_wrong_against_the_profile_only_when_absolute(tmp_path,
                                                                                profiled,
                                                                                absolute):
    # Without its curves the display's white is far from the profile's (the calibrated one).
    status, doc, err = verify("miscalibrated", tmp_path / "run.ndjson", "--patches", "primaries",
                              "--profile", str(profiled), *(["--absolute"] if absolute else []))
    assert status == 0, err
    v = doc["verification"]
    white = next(p for p in v["patches"] if p["name"] == "white")
    assert v["summary"]["white"]["de2000"] > 2.0, v["summary"]["white"]
    if absolute:
        assert white["de2000"] == pytest.approx(v["summary"]["white"]["de2000"], abs=0.01)
        assert v["target"]["adaptation"].startswith("absolute: the profile's predictions at its")
    else:
        assert white["de2000"] < 0.01


def tagged(data, old, new):
    """The profile's bytes with a tag renamed in its table."""
    count = struct.unpack(">I", data[128:132])[0]
    for i in range(count):
        at = 132 + 12 * i
        if data[at:at + 4] == old:
            return data[:at] + new + data[at + 4:]
    raise AssertionError(old)


BROKEN = [
    ("not a profile", lambda d: b"tqsense calibration curves\n0 0 0 0\n1 1 1 1\n",
     "not an ICC profile that Little CMS can read"),
    ("a scanner's", lambda d: d[:12] + b"scnr" + d[16:],
     "not a display profile (its class is scnr, not mntr)"),
    ("of CMYK", lambda d: d[:16] + b"CMYK" + d[20:], "not a profile of an RGB display"),
    ("without its curves", lambda d: tagged(tagged(d, b"rTRC", b"rTRX"), b"gTRC", b"gTRX"),
     "neither matrix/shaper nor a LUT"),
]


@pytest.mark.parametrize("edit, message", [c[1:] for c in BROKEN], ids=[c[0] for c in BROKEN])
def test_a_profile_verify_cannot_use_is_refused_before_start_up(tmp_path, profiled, edit,
                                                                message):
    broken = tmp_path / "broken.icc"
    broken.write_bytes(edit(profiled.read_bytes()))
    result = run("--sim", "steady-white", "verify", "--profile", broken, cwd=tmp_path)
    assert result.returncode == 2, result.stderr
    assert f"--profile {broken}: {message}" in result.stderr
    assert not list(tmp_path.glob("verify-*.ndjson"))
