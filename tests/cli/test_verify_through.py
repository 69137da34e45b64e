"""verify after calibrate and profile, over the simulator's display models with the tests' eye
on the page (eye_page.py): --curves shows every patch through the calibration curves, as
calibrate and profile do, and the run file keeps them for a resume and for report; --profile
compares every patch with what the profile predicts, from the run file alone afterwards."""
import json

import pytest

from conftest import run, run_json
from eye_page import display, run_shown
from test_calibrate import read_curves, through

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
            status, doc, err = run_shown(port, control, "verify", "--resume", str(run_file), "20")
    finally:
        calibrated.with_suffix(".gone").rename(calibrated)
    assert status == 0, err
    assert doc["run_file"]["to_measure"] == len(whole["patches"]) - 6
    resumed = doc["verification"]
    for before, after in zip(whole["patches"], resumed["patches"]):
        assert after["painted"] == before["painted"], after
        # The readings of a virtual instrument differ in their fifth digit from run to run.
        assert after["de2000"] == pytest.approx(before["de2000"], abs=0.05), after["name"]
