"""Checks a verification against the display model's truth: reads tqsense-cli's JSON document
of a verify run on stdin, asks tqsense-sim for the X, Y, Z the model gives for every patch
(--truth, in the run's window and background), and computes each patch's dE2000 and point gamma
again from that truth and the standards' definitions (tests/cli/colour_reference.py). Prints one
line per patch that differs by more than 0.01 in dE or 0.002 in gamma and exits 1 then.

Each patch is taken as shown at the levels the page painted for it (through calibration curves,
say) when the document has them. Against a display profile (verify --profile) the target is what
Little CMS's own transicc says the profile predicts for the patch's R, G, B (relative
colorimetric), taken by Bradford from D50 to the measured white (to the profile's white when
absolute).

Usage: check_verification.py MODEL < document.json (TQSENSE_SIM names tqsense-sim)."""
import json
import math
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "cli"))
from colour_reference import (D65, SRGB, bradford, chromaticity, ciede2000, expected,  # noqa: E402
                              lab, mat_vec, xyz_of)

D50 = (0.9642, 1.0, 0.8249)

SPACES = {"srgb": SRGB, "rec709": SRGB,
          "display-p3": ((0.680, 0.320), (0.265, 0.690), (0.150, 0.060)),
          "rec2020": ((0.708, 0.292), (0.170, 0.797), (0.131, 0.046))}
CURVES = {"srgb": "srgb", "rec709": "bt1886", "display-p3": "srgb", "rec2020": "bt1886"}


def truths(model, patches, window, background):
    args = [os.environ["TQSENSE_SIM"], "--display", model, "--json"]
    for rgb in patches:
        args += ["--truth", "%d,%d,%d,%g,%d" % (*rgb, window, background)]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    return [(t["X"], t["Y"], t["Z"]) for t in map(json.loads, out.splitlines())]


def predictions(profile, patches):
    """X, Y, Z (D50, white 100) of each R, G, B through the profile, by transicc."""
    text = "".join("%d %d %d\n" % rgb for rgb in patches)
    out = subprocess.run(["transicc", "-i", profile, "-o", "*XYZ", "-t1", "-n"], input=text,
                         capture_output=True, text=True, check=True).stdout
    return [tuple(map(float, line.split())) for line in out.splitlines() if line.strip()]


def against_profile(rgb, measured, pcs, white_reading, profile, absolute, luminance):
    """dE2000 of a patch against the profile's prediction, and its point gamma."""
    lw = luminance if luminance is not None else white_reading[1]
    white_xy = chromaticity((profile["white"]["X"], profile["white"]["Y"], profile["white"]["Z"]))
    ref = xyz_of(white_xy if absolute else chromaticity(white_reading), lw)
    target = mat_vec(bradford(tuple(d * lw for d in D50), ref), tuple(c / 100 * lw for c in pcs))
    gamma = None
    if rgb[0] == rgb[1] == rgb[2] and 0 < rgb[0] < 255 and measured[1] > 0:
        gamma = math.log(measured[1] / white_reading[1]) / math.log(rgb[0] / 255)
    return ciede2000(lab(measured, ref), lab(target, ref)), gamma


def main():
    model = sys.argv[1]
    document = json.load(sys.stdin)
    v = document["verification"]
    settings, target = v["settings"], v["settings"]["target"]
    levels = [tuple(p.get("painted", p["rgb"])) for p in v["patches"]]
    truth = dict(zip((p["index"] for p in v["patches"]),
                     truths(model, levels, settings["window_percent"], settings["background"])))
    # White and black as the references read first give them.
    at = {tuple(p["rgb"]): truth[p["index"]] for p in reversed(v["patches"])}
    white, black = at[(255, 255, 255)], at[(0, 0, 0)]
    profile = target.get("profile")
    if profile:
        predicted = dict(zip((p["index"] for p in v["patches"]),
                             predictions(profile["file"], [tuple(p["rgb"]) for p in v["patches"]])))
    failures = []
    for p in v["patches"]:
        rgb = tuple(p["rgb"])
        if profile:
            de, gamma = against_profile(rgb, truth[p["index"]], predicted[p["index"]], white,
                                        profile, target["absolute"], target["luminance"])
        else:
            de, gamma = expected(rgb, truth[p["index"]], white, black, SPACES[target["space"]],
                                 D65, target["eotf"] or CURVES[target["space"]],
                                 absolute=target["absolute"], luminance=target["luminance"])
        if abs(p["de2000"] - de) > 0.01:
            failures.append("%s %s: dE2000 %.4f, from the truth %.4f" % (p["name"], rgb,
                                                                       p["de2000"], de))
        if gamma is not None and abs(p["gamma"] - gamma) > 0.002:
            failures.append("%s %s: gamma %.4f, from the truth %.4f" % (p["name"], rgb,
                                                                      p["gamma"], gamma))
    for f in failures:
        print(f)
    print("%d patches checked, %d differences" % (len(v["patches"]), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
