"""Measurements of the simulated instrument in the tool's own process, checked against the
simulated displays' true values."""
import csv
import io

import pytest

from conftest import D65_PRESETS, TRUTH, run, run_json, within, xyz


@pytest.mark.parametrize("preset", sorted(TRUTH))
def test_xyz_matches_the_simulated_display(preset):
    result, doc = run_json("--sim", preset, "xyz", "100")
    assert result.returncode == 0, result.stderr
    assert doc["status"] == "ok" and doc["exit_code"] == 0 and doc["error"] is None
    (reading,) = doc["readings"]
    assert within(xyz(reading), TRUTH[preset], 0.005)
    assert within((reading["truth_X"], reading["truth_Y"], reading["truth_Z"]), TRUTH[preset],
                  1e-5)
    assert reading["delta_e2000_to_truth"] < 0.5
    assert reading["luminance_cd_m2"] == reading["Y"]
    assert reading["luminance_fL"] == pytest.approx(reading["Y"] / 3.4262591, rel=1e-6)
    total = sum(xyz(reading))
    assert reading["x"] == pytest.approx(reading["X"] / total, rel=1e-9)
    assert reading["y"] == pytest.approx(reading["Y"] / total, rel=1e-9)
    if preset in D65_PRESETS:
        assert abs(reading["cct_K"] - 6504) <= 50
        assert abs(reading["duv"]) < 0.01
        assert reading["u_prime"] == pytest.approx(0.1978, abs=1e-3)
        assert reading["v_prime"] == pytest.approx(0.4683, abs=1e-3)
    else:
        assert reading["cct_K"] is None and reading["duv"] is None  # far from the locus


def test_text_output_names_the_rate_and_values_and_keeps_warnings_off_stdout():
    result = run("--sim", "modulated-120", "xyz", "120")
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0] == "refresh rate 120.0000 Hz"
    assert lines[1].startswith("X 76.0") and " cd/m^2" in lines[1]
    assert "CCT 65" in result.stdout and "deltaE2000" in result.stdout
    assert "warning" not in result.stdout
    steady = run("--sim", "steady-white", "rate")
    assert steady.returncode == 0
    assert steady.stdout == "steady light: no refresh modulation, measuring at 60.0 Hz\n"


def test_repeat_gives_each_reading_and_their_statistics():
    result, doc = run_json("--sim", "ntsc-grey", "xyz", "30", "--repeat", "4")
    assert result.returncode == 0
    readings = doc["readings"]
    assert [r["reading"] for r in readings] == [1, 2, 3, 4]
    for key in ["X", "Y", "Z", "x", "y", "cct_K", "luminance_fL"]:
        values = [r[key] for r in readings]
        s = doc["summary"][key]
        assert s["count"] == 4
        assert s["mean"] == pytest.approx(sum(values) / 4, rel=1e-12)
        assert s["min"] == min(values) and s["max"] == max(values)
        mean = sum(values) / 4
        sd = (sum((v - mean) ** 2 for v in values) / 3) ** 0.5
        assert s["stddev"] == pytest.approx(sd, rel=1e-6, abs=1e-12)
    assert "frames" not in doc["summary"] and "truth_X" not in doc["summary"]


def test_csv_holds_the_same_readings_as_json_and_a_warnings_column():
    args = ["--sim", "modulated-white", "xyz", "20", "--repeat", "3"]
    _, doc = run_json(*args)
    result = run("--csv", *args)
    assert result.returncode == 0
    data, statistics = result.stdout.split("\n\n")
    rows = list(csv.DictReader(io.StringIO(data)))
    assert [r["reading"] for r in rows] == ["1", "2", "3"]
    assert "warnings" in rows[0]
    for row, reading in zip(rows, doc["readings"]):
        assert float(row["X"]) == reading["X"] and float(row["Z"]) == reading["Z"]
        assert row["warnings"] == ""
    summary = {r["quantity"]: r for r in csv.DictReader(io.StringIO(statistics))}
    assert float(summary["Y"]["mean"]) == pytest.approx(doc["summary"]["Y"]["mean"], rel=1e-12)


def test_seconds_become_frame_periods_of_the_measured_rate():
    result, doc = run_json("--sim", "modulated-120", "xyz", "--seconds", "0.5")
    assert result.returncode == 0
    assert doc["duration"] == {"from_seconds": True, "asked_seconds": 0.5, "frames": 60,
                               "seconds": pytest.approx(0.5, rel=1e-5)}
    assert doc["readings"][0]["frames"] == 60
    assert within(xyz(doc["readings"][0]), TRUTH["modulated-120"], 0.005)


def test_a_length_beyond_one_measurement_is_refused_with_the_limit():
    result = run("--sim", "modulated-white", "raw", "2000")
    assert result.returncode == 2
    assert ("2000 frame periods at 60.00 Hz last 33.333 s; one measurement holds at most "
            "16.777215 s (1006 frame periods at this rate)") in result.stderr
    assert "pulses" not in result.stdout


def test_raw_counts_over_the_length_it_claims():
    counts = {}
    for frames in (100, 1000):
        result, doc = run_json("--sim", "steady-white", "raw", frames)
        assert result.returncode == 0
        (reading,) = doc["readings"]
        assert reading["frames"] == frames
        assert reading["seconds"] == pytest.approx(frames / 60.0)
        counts[frames] = reading["count"]
    assert counts[1000] == pytest.approx(10 * counts[100], rel=0.01)


def test_a_given_refresh_rate_skips_detection():
    result, doc = run_json("--sim", "modulated-120", "xyz", "120", "--refresh", "120")
    assert result.returncode == 0
    assert doc["refresh"] == {"source": "given", "mode": "auto", "rate_hz": 120.0}
    (reading,) = doc["readings"]
    assert reading["frames"] == 120 and reading["seconds"] == 1.0
    assert within(xyz(reading), TRUTH["modulated-120"], 0.005)
    text = run("--sim", "modulated-120", "raw", "--refresh", "120")
    assert text.stdout.startswith("refresh rate 120.0000 Hz (given)\n")


@pytest.mark.parametrize("preset,max_seconds,limited", [
    ("dim-grey", None, False),
    ("dim-grey-modulated", "0.5", True),
    ("bright-white", None, False),
])
def test_adaptive_chooses_a_length_for_1000_pulses(preset, max_seconds, limited):
    args = ["--sim", preset, "xyz", "--adaptive"] + (["--max-seconds", max_seconds]
                                                     if max_seconds else [])
    result, doc = run_json(*args)
    assert result.returncode == 0, result.stderr
    chosen = doc["adaptive"]
    (reading,) = doc["readings"]
    assert reading["frames"] == chosen["frames"]
    assert chosen["limited"] is limited
    assert "adaptive: a first reading of 10 frame periods" in chosen["text"]
    pulses = chosen["weakest_rate_hz"] * chosen["seconds"]
    if limited:
        assert chosen["seconds"] <= float(max_seconds) + 1 / 59.94
    elif chosen["frames"] > 60:
        assert 1000 <= pulses < 1000 + chosen["weakest_rate_hz"] / 59.0
    else:
        assert pulses >= 1000 and chosen["frames"] == 60  # bright: never below the default
    assert within(xyz(reading), TRUTH[preset.replace("-modulated", "")], 0.01)


@pytest.mark.parametrize("extra,floor_frames", [
    ([], 60),                          # the default length
    (["120"], 120),                    # the length asked for
    (["--seconds", "1.5"], 90),
    (["--min-seconds", "0.5"], 30),    # --min-seconds sets the floor
    (["--min-seconds", "3"], 180),
])
def test_adaptive_never_goes_below_its_floor(extra, floor_frames):
    for preset in ["bright-white", "steady-white"]:  # bright: 1000 pulses come in a few frames
        result, doc = run_json("--sim", preset, "xyz", "--adaptive", *extra)
        assert result.returncode == 0, result.stderr
        (reading,) = doc["readings"]
        assert reading["frames"] == doc["adaptive"]["frames"] == floor_frames
        assert doc["adaptive"]["floor_seconds"] == pytest.approx(floor_frames / 60.0)
    assert within(xyz(reading), TRUTH["steady-white"], 0.005)


def test_white_gives_lab_and_the_first_reading_can_be_the_white():
    white = ",".join(str(100.0 * c) for c in (0.95047, 1.0, 1.08883))
    result, doc = run_json("--sim", "modulated-white", "xyz", "--white", white)
    assert result.returncode == 0
    reading = doc["readings"][0]
    assert reading["L"] == pytest.approx(100.0, abs=0.05)
    assert abs(reading["a"]) < 0.05 and abs(reading["b"]) < 0.05
    result, doc = run_json("--sim", "ntsc-grey", "xyz", "--white-from-first", "--repeat", "2")
    first, second = doc["readings"]
    assert (first["L"], first["a"], first["b"]) == (100.0, 0.0, 0.0)
    assert second["L"] == pytest.approx(100.0, abs=0.05)
    assert doc["white"] == [first["X"], first["Y"], first["Z"]]


def test_xyz_linear_skips_only_the_correction():
    _, corrected = run_json("--sim", "modulated-white", "xyz", "60")
    _, linear = run_json("--sim", "modulated-white", "xyz-linear", "60")
    a, b = xyz(corrected["readings"][0]), xyz(linear["readings"][0])
    assert a != b
    assert within(b, TRUTH["modulated-white"], 0.02)


@pytest.mark.parametrize("args,unit,length", [
    (["readings", "30"], "frames", 30),
    (["free", "200000"], "micros", 200000),
    (["free", "--seconds", "0.25"], "micros", 250000),
])
def test_channel_readings(args, unit, length):
    result, doc = run_json("--sim", "modulated-white", *args)
    assert result.returncode == 0
    (reading,) = doc["readings"]
    assert reading[unit] == length
    assert len(reading["counts"]) == 8 and len(reading["ticks_us"]) == 8
    assert all(c > 100 for c in reading["counts"])
    assert all(0 < t <= reading["seconds"] * 1e6 for t in reading["ticks_us"])


def test_info_names_the_instrument():
    result, doc = run_json("--sim", "steady-white", "info")
    assert result.returncode == 0
    assert doc["readings"] == [{"model": 769, "calibration_version": 0x0302,
                                "serial_number": "TQS00427"}]
    assert doc["device"] == doc["readings"][0]
    text = run("--sim", "steady-white", "info")
    assert text.stdout == "model 769, calibration version 0x0302, serial number TQS00427\n"
