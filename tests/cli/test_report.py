"""tqsense-cli report over run files written here from a display model: every patch's dE2000
and gamma equal the independent computation of colour_reference.py, the tolerance passes and
fails as it should, and the HTML page, the CGATS file and the CCMX say the same numbers."""
import json
import math
import re
import shutil
import subprocess

import pytest

from conftest import run, run_json
from colour_reference import (D65, SRGB, Display, expected, grey_levels, write_run, mat_vec)

SETS = {
    "greyscale:11": [("grey %d" % v, (v, v, v)) for v in grey_levels(11)],
    "primaries": [("red", (255, 0, 0)), ("green", (0, 255, 0)), ("blue", (0, 0, 255))],
    "secondaries": [("cyan", (0, 255, 255)), ("magenta", (255, 0, 255)), ("yellow", (255, 255, 0))],
    "colours": [("dark skin", (115, 82, 68)), ("blue sky", (98, 122, 157)),
                ("orange", (214, 126, 44)), ("purple", (94, 60, 108))],
}

SRGB_22 = {"space": "srgb", "eotf": "2.2", "white": None, "luminance": None, "absolute": False}
WARM = (0.3457, 0.3585)

# name, display, target settings, (primaries, white, curve) of the independent computation
CASES = [
    ("ideal", Display(), SRGB_22, (SRGB, D65, "2.2")),
    ("miscalibrated", Display(white=WARM, black=0.2, gamma=(2.4, 2.4, 2.4), gain=(0.9, 1.0, 1.0)),
     SRGB_22, (SRGB, D65, "2.2")),
    ("absolute", Display(white=WARM), dict(SRGB_22, absolute=True), (SRGB, D65, "2.2")),
    ("bt1886", Display(black=0.3, gamma=(2.4, 2.4, 2.4)), dict(SRGB_22, eotf="bt1886"),
     (SRGB, D65, "bt1886")),
    ("rec2020 at 100", Display(peak=150.0), dict(SRGB_22, space="rec2020", eotf="2.4",
                                                 luminance=100.0),
     (((0.708, 0.292), (0.170, 0.797), (0.131, 0.046)), D65, "2.4")),
]


@pytest.mark.parametrize("name,display,target,reference", CASES, ids=[c[0] for c in CASES])
def test_every_patch_matches_the_independent_computation(tmp_path, name, display, target,
                                                         reference):
    path = tmp_path / "run.ndjson"
    plan = write_run(path, display, SETS, target)
    result, doc = run_json("report", path)
    assert result.returncode == 0, result.stderr
    v = doc["verification"]
    assert v["complete"] and len(v["patches"]) == len(plan)
    white, black = display.light((255, 255, 255)), display.light((0, 0, 0))
    primaries, target_white, curve = reference
    for patch in v["patches"]:
        rgb = tuple(patch["rgb"])
        de, gamma = expected(rgb, display.light(rgb), white, black, primaries, target_white, curve,
                             absolute=target["absolute"], luminance=target["luminance"])
        assert patch["de2000"] == pytest.approx(de, abs=0.01), patch["name"]
        if gamma is not None:
            assert patch["gamma"] == pytest.approx(gamma, abs=0.002), patch["name"]
    if name == "ideal":
        assert v["summary"]["de"]["max"] < 0.01
        assert v["summary"]["gamma"]["average"] == pytest.approx(2.2, abs=0.002)


def test_tolerance_passes_an_ideal_display_and_fails_a_miscalibrated_one(tmp_path):
    tolerance = {"avg": 1.0, "max": 3.0, "gamma": 0.1}
    good, bad = tmp_path / "good.ndjson", tmp_path / "bad.ndjson"
    write_run(good, Display(), SETS, SRGB_22, tolerance)
    write_run(bad, Display(gamma=(2.4, 2.4, 2.4), gain=(0.85, 1.0, 1.0)), SETS, SRGB_22, tolerance)
    ok, doc = run_json("report", good)
    assert ok.returncode == 0 and doc["verification"]["tolerance"]["pass"] is True
    fail, doc = run_json("report", bad)
    assert fail.returncode == 5, fail.stderr
    t = doc["verification"]["tolerance"]
    assert t["pass"] is False and t["gamma"]["pass"] is False and t["max"]["pass"] is False
    text = run("report", bad)
    assert text.returncode == 5
    assert "tolerance gamma: 0.200 FAIL" in text.stdout, text.stdout


def test_text_summary_per_set_and_white(tmp_path):
    path = tmp_path / "run.ndjson"
    write_run(path, Display(black=0.12), SETS, SRGB_22)
    result = run("report", path)
    assert result.returncode == 0, result.stderr
    assert re.search(r"greyscale:11\s+11 patches: dE2000 average 0\.\d\d, 95th", result.stdout)
    assert "white: 120.00 cd/m^2" in result.stdout
    assert "contrast 1000:1" in result.stdout


def test_html_page_is_self_contained_and_holds_the_run_file_s_numbers(tmp_path):
    path = tmp_path / "run.ndjson"
    write_run(path, Display(white=WARM, gamma=(2.3, 2.3, 2.3), gain=(1.0, 0.95, 1.0)), SETS,
              SRGB_22, {"avg": 1.0, "max": 2.0})
    page = tmp_path / "report.html"
    result, doc = run_json("report", path, "--html", page)
    assert result.returncode == 5
    html = page.read_text()
    assert "<script" not in html.lower()
    assert not re.search(r"(src|href)\s*=\s*['\"]?(https?:|//)", html), "fetches nothing"
    assert html.count("<svg") >= 6
    assert "FAIL" in html
    for patch in doc["verification"]["patches"]:
        assert "<td>%.2f</td>" % patch["de"] in html, patch["name"]
        assert "<td>%.4f</td>" % patch["measured"]["Y"] in html, patch["name"]


def test_a_name_from_a_patch_file_cannot_inject_markup(tmp_path):
    path = tmp_path / "run.ndjson"
    sets = {"<b>mine</b>": [("<script>alert(1)</script>", (10, 200, 30))]}
    write_run(path, Display(), sets, SRGB_22)
    page = tmp_path / "report.html"
    assert run("report", path, "--html", page).returncode == 0
    html = page.read_text()
    assert "<script" not in html and "<b>mine" not in html
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in html


def test_compare_puts_two_runs_side_by_side(tmp_path):
    before, after = tmp_path / "before.ndjson", tmp_path / "after.ndjson"
    tolerance = {"avg": 1, "max": 2}
    write_run(before, Display(gamma=(2.5, 2.5, 2.5)), SETS, SRGB_22, tolerance)
    # The after run has no "purple": a patch of one run alone is left out of the comparison.
    write_run(after, Display(), dict(SETS, colours=SETS["colours"][:3]), SRGB_22, tolerance)
    page = tmp_path / "compare.html"
    result, doc = run_json("report", after, "--compare", before, "--html", page)
    assert result.returncode == 0, result.stderr
    assert doc["before"]["summary"]["de"]["max"] > doc["verification"]["summary"]["de"]["max"]
    html = page.read_text()
    compare = html.split("<section class='compare'>")[1].split("</section>")[0]
    assert "Before and after" in compare
    assert "; after: 2027-01-02T05:00:00Z; target sRGB, tone curve 2.2" in compare
    assert re.search(r"tolerance</td><td><span class='fail'>FAIL</span></td><td>"
                     r"<span class='pass'>PASS</span>", compare)
    # The differences per patch, the run before's beside the run after's, in the chart too.
    was = {p["name"]: p["de"] for p in doc["before"]["patches"] if p["set"] != "reference"}
    for p in doc["verification"]["patches"]:
        if p["set"] == "reference":
            continue
        assert "<title>%s before: %.2f</title>" % (p["name"], was[p["name"]]) in compare
        assert "<title>%s: %.2f</title>" % (p["name"], p["de"]) in compare
    assert "purple" not in compare
    tone = compare.split("Tone response")[1].split("</svg>")[0]
    assert "</tspan>before " in tone and "</tspan>after " in tone


def test_cgats_out_and_a_ccmx_made_from_a_reference_instrument(tmp_path):
    path = tmp_path / "run.ndjson"
    write_run(path, Display(), SETS, SRGB_22)
    cgats = tmp_path / "run.ti3"
    assert run("report", path, "--cgats", cgats).returncode == 0
    text = cgats.read_text()
    assert text.startswith("CGATS.17\n")
    assert "SAMPLE_ID SAMPLE_NAME RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z" in text
    rows = text.split("BEGIN_DATA\n")[1].split("END_DATA")[0].strip().splitlines()
    assert len(rows) == 2 + sum(len(p) for p in SETS.values())
    # The reference instrument sees the same patches through a known matrix.
    truth = ((1.03, 0.02, -0.01), (0.01, 0.97, 0.015), (-0.004, 0.006, 1.08))
    reference = text.split("BEGIN_DATA\n")[0] + "BEGIN_DATA\n"
    for row in rows:
        fields = re.findall(r'"[^"]*"|\S+', row)
        xyz = mat_vec(truth, tuple(float(f) for f in fields[5:8]))
        reference += " ".join(fields[:5] + ["%.8f" % c for c in xyz]) + "\n"
    ref_file = tmp_path / "reference.ti3"
    ref_file.write_text(reference + "END_DATA\n")
    out = tmp_path / "made.ccmx"
    result, doc = run_json("ccmx", "make", "--reference", ref_file, "--measured", path, "--out",
                           out, "--display", "Test panel")
    assert result.returncode == 0, result.stderr
    data = out.read_text().split("BEGIN_DATA\n")[1].split("END_DATA")[0].split()
    for got, want in zip(map(float, data), [c for row in truth for c in row]):
        assert got == pytest.approx(want, abs=1e-5)
    # The tool reads back what it wrote.
    assert run("ccmx", "make", "--reference", ref_file, "--measured", path, "--out",
               out).returncode == 2, "never overwrites"


def test_run_files_that_cannot_be_reported(tmp_path):
    torn = tmp_path / "torn.ndjson"
    write_run(torn, Display(), SETS, SRGB_22)
    with open(torn, "a") as f:
        f.write('{"type": "patch", "index": 3, "X"')
    result, doc = run_json("report", torn)
    assert result.returncode == 0, result.stderr
    assert any("cut off" in w for w in doc["warnings"])
    cases = [("", "empty"), ('{"type": "patch"}\n', "not a run file"),
             ('{"type": "run", "format": 2}\n', "format 2")]
    for text, message in cases:
        bad = tmp_path / "bad.ndjson"
        bad.write_text(text)
        result = run("report", bad)
        assert result.returncode == 2 and message in result.stderr, (text, result.stderr)
    lines = torn.read_text().splitlines()
    lines[4] = lines[4].replace('"X": ', '"X": "many", "was": ')
    bad.write_text("\n".join(lines[:-1]) + "\n")
    result = run("report", bad)
    assert result.returncode == 2 and "does not hold what a run file holds" in result.stderr
    assert run("--sim", "steady-white", "report", torn).returncode == 2


@pytest.mark.skipif(shutil.which("chromium") is None, reason="Chromium is not installed")
def test_pdf_of_the_page(tmp_path):
    path = tmp_path / "run.ndjson"
    write_run(path, Display(), SETS, SRGB_22)
    pdf = tmp_path / "report.pdf"
    result = run("report", path, "--pdf", pdf, timeout=120)
    assert result.returncode == 0, result.stderr
    assert pdf.read_bytes().startswith(b"%PDF")
