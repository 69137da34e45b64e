"""The display's white: measured (--white first, a session's white) or given with its
luminance (X,Y,Z, or D65@Y). dE2000 and dE76 to a reference are taken in the L*a*b* of that
one white, so Sharma, Wu and Dalal's CIEDE2000 pairs, put into X, Y, Z against a white of
100 cd/m^2 and measured, give their published differences; without a white there is no dE."""
import math

import pytest

from conftest import run, run_json, simulator

WHITE = (95.047, 100.0, 108.883)
EXACT = ("--noise", "off")


def xyz_of(lab, white=WHITE):
    inverse = lambda t: t ** 3 if t > 6 / 29 else 3 * (6 / 29) ** 2 * (t - 4 / 29)
    l, a, b = lab
    fy = (l + 16) / 116
    return (white[0] * inverse(fy + a / 500), white[1] * inverse(fy),
            white[2] * inverse(fy - b / 200))


def text(v):
    return ",".join(repr(c) for c in v)


# Pairs 7, 18 and 34 of the published test data: a neutral grey, a large difference, near black.
PAIRS = [((50.0, 0.0, 0.0), (50.0, -1.0, 2.0), 2.3669),
         ((50.0, 2.5, 0.0), (61.0, -5.0, 29.0), 22.8977),
         ((2.0776, 0.0795, -1.1350), (0.9033, -0.0636, -0.5514), 0.9082)]


@pytest.mark.parametrize("sample, reference, published", PAIRS)
def test_sharmas_pairs_measured_against_their_white(sample, reference, published):
    with simulator("steady-white", extra=("--xyz", text(xyz_of(sample))) + EXACT) as (port, _):
        for white in (text(WHITE), "D65@100"):
            result, doc = run_json("--port", port, "xyz", "--seconds", "2", "--reference",
                                   text(xyz_of(reference)), "--white", white)
            assert result.returncode == 0, result.stderr
            (r,) = doc["readings"]
            assert r["delta_e2000_reference"] == pytest.approx(published, abs=0.01), white
            assert r["delta_e76_reference"] == pytest.approx(math.dist(sample, reference),
                                                             abs=0.01), white
        # No white: no difference, and a sentence saying what it needs.
        result, doc = run_json("--port", port, "xyz", "--reference", text(xyz_of(reference)))
    assert result.returncode == 0, result.stderr
    (r,) = doc["readings"]
    assert r["delta_e2000_reference"] is None and r["delta_e76_reference"] is None
    assert any("needs the display's white" in w for w in doc["warnings"])


def test_a_white_is_given_with_its_luminance():
    refused = run("--sim", "red-primary", "xyz", "--white", "D65")
    assert refused.returncode == 2 and "needs the white's luminance" in refused.stderr
    # A red primary read first is no white: with D65@100 its L* is its own, about 53.
    result, doc = run_json("--sim", "red-primary", "xyz", "--white", "D65@100")
    assert result.returncode == 0, result.stderr
    assert doc["white"][1] == 100 and doc["readings"][0]["L"] == pytest.approx(53.2, abs=1)
    for bad in ["D65@", "D65@-1", "0.3,0.3@x", "1,2,3@4"]:
        assert run("--sim", "red-primary", "xyz", "--white", bad).returncode == 2, bad
