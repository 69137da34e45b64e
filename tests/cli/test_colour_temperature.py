"""CCT and Duv against the Planckian locus computed here from the CIE 1931 2-degree
colour-matching functions that Debian's colord-data ships. Each point is put before the tool as a
reading: a CCMX whose diagonal scales the simulated white to the point's X, Y, Z."""
import math
import re
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import run, run_json

CMF_FILE = "/usr/share/colord/cmf/CIE1931-2deg-XYZ.cmf"
C2 = 1.4388e-2  # second radiation constant, m K


def observer():
    """(nm, x-bar, y-bar, z-bar) rows, from the CGATS file's three data sets."""
    text = open(CMF_FILE).read()
    start = float(re.search(r"SPECTRAL_START_NM\s+([0-9.]+)", text).group(1))
    end = float(re.search(r"SPECTRAL_END_NM\s+([0-9.]+)", text).group(1))
    data = text.split("BEGIN_DATA\n", 1)[1].split("END_DATA", 1)[0].split("\n")
    sets = [[float(v) for v in line.split()] for line in data if line.strip()]
    assert len(sets) == 3 and len({len(s) for s in sets}) == 1
    step = (end - start) / (len(sets[0]) - 1)
    return [(start + i * step, *values) for i, values in enumerate(zip(*sets))]

OBSERVER = observer()


def locus(kelvin):
    """CIE 1960 u, v of the Planckian radiator."""
    X = Y = Z = 0.0
    for nm, xb, yb, zb in OBSERVER:
        m = nm * 1e-9
        radiance = 1.0 / (m ** 5 * math.expm1(C2 / (m * kelvin)))
        X, Y, Z = X + radiance * xb, Y + radiance * yb, Z + radiance * zb
    d = X + 15 * Y + 3 * Z
    return 4 * X / d, 6 * Y / d


def point(kelvin, duv):
    """u, v at distance duv from the locus along the isotemperature line (positive above it)."""
    u, v = locus(kelvin)
    u1, v1 = locus(kelvin * 1.0001)
    u0, v0 = locus(kelvin / 1.0001)
    tu, tv = u1 - u0, v1 - v0
    norm = math.hypot(tu, tv)
    return u + duv * tv / norm, v - duv * tu / norm


def reference(u, v):
    """CCT and Duv by brute force: the temperature nearest to u, v on the locus, found by
    golden-section search in log T."""
    def distance(log_t):
        lu, lv = locus(math.exp(log_t))
        return math.hypot(u - lu, v - lv)

    a, b = math.log(900.0), math.log(30000.0)
    # a coarse scan first: the distance has one minimum near the answer
    grid = [a + (b - a) * i / 400 for i in range(401)]
    best = min(range(401), key=lambda i: distance(grid[i]))
    a, b = grid[max(best - 1, 0)], grid[min(best + 1, 400)]
    g = (math.sqrt(5) - 1) / 2
    for _ in range(80):
        c, d = b - g * (b - a), a + g * (b - a)
        if distance(c) < distance(d):
            b = d
        else:
            a = c
    t = math.exp((a + b) / 2)
    lu, lv = locus(t)
    return t, math.copysign(math.hypot(u - lu, v - lv), v - lv)


def xyz_of(u, v, luminance=50.0):
    up, vp = u, 1.5 * v
    d = 6 * up - 16 * vp + 12
    x, y = 9 * up / d, 4 * vp / d
    return x / y * luminance, luminance, (1 - x - y) / y * luminance


def scaling_ccmx(tmp_path, name, target, measured):
    rows = [[0.0] * 3 for _ in range(3)]
    for i in range(3):
        rows[i][i] = target[i] / measured[i]
    body = "\n".join(" ".join(repr(v) for v in row) for row in rows)
    path = tmp_path / f"{name}.ccmx"
    path.write_text(f'CCMX   \n\nINSTRUMENT "tqsense"\nDISPLAY "locus point {name}"\n'
                    'NUMBER_OF_FIELDS 3\nBEGIN_DATA_FORMAT\nXYZ_X XYZ_Y XYZ_Z\nEND_DATA_FORMAT\n'
                    f"NUMBER_OF_SETS 3\nBEGIN_DATA\n{body}\nEND_DATA\n")
    return path


TEMPERATURES = [1000, 1500, 2000, 2500, 2850, 3000, 3100, 3200, 3350, 4000, 5000, 6504, 8000,
                9500, 10000, 12000, 15000, 20000, 25000]
OFFSETS = [0.0, 0.01, -0.01, 0.02, -0.02]


@pytest.fixture(scope="module")
def measured_white():
    _, doc = run_json("--sim", "modulated-white", "xyz", "30")
    r = doc["readings"][0]
    return r["X"], r["Y"], r["Z"]


def reported(tmp_path, measured, kelvin, duv):
    u, v = point(kelvin, duv)
    path = scaling_ccmx(tmp_path, f"{kelvin}_{duv}", xyz_of(u, v), measured)
    result, doc = run_json("--sim", "modulated-white", "xyz", "30", "--ccmx", path)
    assert result.returncode == 0, result.stderr
    return doc["readings"][0]


def test_cct_and_duv_follow_the_planckian_locus(tmp_path, measured_white):
    # above the locus at 1000 K lies outside the spectrum locus (Z below 0): no light has it
    cases = [(k, d) for k in TEMPERATURES for d in OFFSETS if xyz_of(*point(k, d))[2] > 0]
    with ThreadPoolExecutor(max_workers=6) as pool:
        readings = list(pool.map(lambda c: reported(tmp_path, measured_white, *c), cases))
    failures = []
    for (kelvin, duv), r in zip(cases, readings):
        # the truth of the chromaticity the tool reports, so that a measured value's small
        # deviation from the point asked for does not count against the method
        x, y = r["x"], r["y"]
        d = -2 * x + 12 * y + 3
        true_t, true_duv = reference(4 * x / d, 6 * y / d)
        t_bound = 1.0 if true_t < 10000 else 2e-4 * true_t
        if r["cct_K"] is None or abs(r["cct_K"] - true_t) > t_bound or \
                abs(r["duv"] - true_duv) > 2e-5:
            failures.append((kelvin, duv, r["cct_K"], r["duv"], true_t, true_duv))
    assert failures == []


def test_no_colour_temperature_far_from_the_locus_or_outside_its_range(tmp_path, measured_white):
    """The JSON and the text say the same why: far from the locus, or on it outside the range."""
    cases = [(6504, 0.06, "too far from the Planckian locus"),
             (6504, -0.06, "too far from the Planckian locus"),
             (800, 0.0, "below the range"), (990, 0.0, "below the range"),
             (40000, 0.0, "above the range")]
    for kelvin, duv, why in cases:
        r = reported(tmp_path, measured_white, kelvin, duv)
        assert r["cct_K"] is None and r["duv"] is None, (kelvin, duv)
        assert r["cct_note"].startswith(why), (kelvin, duv, r["cct_note"])
        u, v = point(kelvin, duv)
        ccmx = scaling_ccmx(tmp_path, f"text_{kelvin}_{duv}", xyz_of(u, v), measured_white)
        text = run("--sim", "modulated-white", "xyz", "30", "--ccmx", ccmx).stdout
        assert f"(no colour temperature: {r['cct_note']})" in text, text


def test_d65_reads_as_published(tmp_path, measured_white):
    # CIE D65, x 0.31272, y 0.32903: 6504 K, Duv +0.0032 (Little CMS's table gave +0.0033)
    x, y = 0.31272, 0.32903
    target = (x / y * 50.0, 50.0, (1 - x - y) / y * 50.0)
    path = scaling_ccmx(tmp_path, "d65", target, measured_white)
    _, doc = run_json("--sim", "modulated-white", "xyz", "30", "--ccmx", path)
    (r,) = doc["readings"]
    assert r["x"] == pytest.approx(x, abs=1e-6) and r["y"] == pytest.approx(y, abs=1e-6)
    assert r["cct_K"] == pytest.approx(6504, abs=1.5)
    assert r["duv"] == pytest.approx(0.00320, abs=5e-5)
    text = run("--sim", "modulated-white", "xyz", "30", "--ccmx", path)
    assert re.search(r"CCT 650[34] K  Duv \+0\.0032\d\d", text.stdout), text.stdout
