"""--plot draws the readings on a chromaticity diagram. The SVG is rendered by librsvg's
rsvg-convert and its pixels checked: each reading's marker where its chromaticity lies, the
spectral locus through known wavelengths, nothing of the data outside the plot area."""
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET
import zlib

import pytest

from conftest import run, run_json, simulator

RSVG = shutil.which("rsvg-convert")
pytestmark = pytest.mark.skipif(RSVG is None, reason="rsvg-convert (librsvg2-bin) missing")

READING = (0x1F, 0x78, 0xB4)
LAST = (0xFF, 0x7F, 0x00)
LOCUS = (0x6A, 0x3D, 0x9A)
DATA_COLOURS = [READING, LAST, LOCUS, (0xB1, 0x59, 0x28), (0x33, 0xA0, 0x2C), (0xE3, 0x1A, 0x1C)]
# The spectral locus of the CIE 1931 2-degree observer (CIE 015 tables).
LOCUS_XY = {460: (0.14396, 0.02970), 520: (0.07430, 0.83380), 600: (0.62704, 0.37249)}


def png_pixels(data):
    """Width, height and rows of pixel tuples of a non-interlaced 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows = zlib.decompress(idat), width * bpp, []
    previous = bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + bpp]) for i in range(0, stride, bpp)])
        previous = line
    return width, height, rows


def close(pixel, colour, slack=40):
    return all(abs(p - c) <= slack for p, c in zip(pixel[:3], colour))


def uv(x, y):
    d = -2 * x + 12 * y + 3
    return 4 * x / d, 9 * y / d


class Plot:
    def __init__(self, svg_path, png_path):
        subprocess.run([RSVG, "-w", "600", "-o", png_path, svg_path], check=True, timeout=60)
        self.width, self.height, self.rows = png_pixels(png_path.read_bytes())
        root = ET.parse(svg_path).getroot()
        self.x1, self.y1 = map(float, root.get("data-range").split())
        area = next(e for e in root.iter() if e.get("id") == "plot-area")
        self.left, self.top = float(area.get("x")), float(area.get("y"))
        self.w, self.h = float(area.get("width")), float(area.get("height"))

    def at(self, cx, cy):
        px = self.left + cx / self.x1 * self.w
        py = self.top + (self.y1 - cy) / self.y1 * self.h
        return px, py

    def near(self, px, py, colour, radius=2):
        return any(close(self.rows[int(py) + dy][int(px) + dx], colour)
                   for dy in range(-radius, radius + 1) for dx in range(-radius, radius + 1))

    def outside(self):
        """The pixels outside the plot area (its frame line left out)."""
        for y, row in enumerate(self.rows):
            for x, pixel in enumerate(row):
                if not (self.left - 2 <= x <= self.left + self.w + 2 and
                        self.top - 2 <= y <= self.top + self.h + 2):
                    yield pixel


@pytest.mark.parametrize("space", ["xy", "uv"])
def test_the_rendered_plot(space, tmp_path):
    svg = tmp_path / "plot.svg"
    # Dim light over one frame period: readings that scatter a few hundredths in x and y.
    _, doc = run_json("--sim", "dim-grey", "xyz", "1", "--repeat", "8", "--target", "D65",
                      "--plot", svg, "--plot-space", space)
    plot = Plot(svg, tmp_path / "plot.png")
    assert (plot.width, plot.height) == (600, 600)
    convert = uv if space == "uv" else (lambda x, y: (x, y))
    points = [plot.at(*convert(r["x"], r["y"])) for r in doc["readings"]]
    last = points[-1]
    assert close(plot.rows[int(last[1])][int(last[0])], LAST)
    checked = 0
    for px, py in points[:-1]:
        if abs(px - last[0]) > 8 or abs(py - last[1]) > 8:  # not under the last marker
            assert close(plot.rows[int(py)][int(px)], READING), (px, py)
            checked += 1
    assert checked >= 3
    for nm, xy in LOCUS_XY.items():
        assert plot.near(*plot.at(*convert(*xy)), LOCUS), nm
    stray = [p for p in plot.outside() if any(close(p, c, 30) for c in DATA_COLOURS)]
    assert stray == []


def test_readings_outside_the_diagram_stay_inside_the_plot_area(tmp_path):
    # Light far beyond the diagram's axes, as only a simulated display gives it (a CCMX that
    # moved it there would be refused as no correction).
    svg = tmp_path / "plot.svg"
    with simulator("modulated-white", extra=["--xyz", "300,5,1"]) as (port, _):
        result, doc = run_json("--port", port, "xyz", "30", "--plot", svg)
    assert result.returncode == 0, result.stderr
    assert doc["readings"][0]["x"] > 0.9
    plot = Plot(svg, tmp_path / "plot.png")
    stray = [p for p in plot.outside() if any(close(p, c, 30) for c in DATA_COLOURS)]
    assert stray == []


def text_boxes(root):
    """Each <text> as (words, x, y) of its anchor point."""
    ns = "{http://www.w3.org/2000/svg}"
    return [(t.text, float(t.get("x")), float(t.get("y"))) for t in root.iter(ns + "text")]


GAMUTS = {"srgb": [(0.64, 0.33), (0.30, 0.60), (0.15, 0.06)],
          "p3": [(0.680, 0.320), (0.265, 0.690), (0.150, 0.060)],
          "rec2020": [(0.708, 0.292), (0.170, 0.797), (0.131, 0.046)]}


def test_gamuts_the_reference_and_labels_clear_of_the_markers(tmp_path):
    svg, png = tmp_path / "plot.svg", tmp_path / "plot.png"
    result, doc = run_json("--sim", "steady-white", "xyz", "--target", "6500K", "--white",
                           "first", "--reference", "60,40,20", "--plot", svg, "--plot-gamut",
                           "P3,rec2020,srgb")
    assert result.returncode == 0, result.stderr
    plot = Plot(svg, png)
    root = ET.parse(svg).getroot()
    ids = {e.get("id"): e for e in root.iter() if e.get("id")}
    for name, primaries in GAMUTS.items():
        corners = [tuple(map(float, p.split(","))) for p in
                   ids[name].get("d").replace("M", "").replace("Z", "").split(" L")]
        assert corners == [pytest.approx(plot.at(*p), abs=0.1) for p in primaries], name
        # Every corner drawn, in the gamuts' green.
        assert all(plot.near(*plot.at(*p), (0x33, 0xA0, 0x2C), radius=3) for p in primaries)
    # The reference: a black diamond at its chromaticity.
    rx, ry = 60 / 120, 40 / 120
    assert plot.near(*plot.at(rx, ry), (0, 0, 0), radius=9)
    assert "M" in ids["reference"].get("d")
    boxes = text_boxes(root)
    words = [w for w, _, _ in boxes]
    assert {"Display P3", "Rec. 2020", "sRGB / Rec. 709", "reference"} <= set(words)
    # 460 nm not on the blue corners; 6500 K not under the target's cross (13 px arms).
    (x460, y460), = [(x, y) for w, x, y in boxes if w == "460"]
    for name in GAMUTS:
        bx, by = plot.at(*GAMUTS[name][2])
        assert abs(x460 + 10 - bx) > 14 or abs(y460 - 4 - by) > 10, name
    (x65, y65), = [(x, y) for w, x, y in boxes if w == "6500 K"]
    tx, ty = plot.at(doc["target"]["x"], doc["target"]["y"])
    assert abs(x65 - tx) > 30 or abs(y65 - 4 - ty) > 18


def test_a_plot_gamut_is_refused_before_anything_is_sent():
    for args, why in [(["--plot-gamut", "p3"], "--plot-gamut needs --plot"),
                      (["--plot", "p.svg", "--plot-gamut", "adobe"], "--plot-gamut takes")]:
        result = run("--sim", "steady-white", "xyz", *args)
        assert result.returncode == 2 and why in result.stderr, result.stderr
