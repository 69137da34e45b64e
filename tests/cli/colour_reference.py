"""The colour science of a verification computed again in the tests, straight from the
standards' definitions and independently of tqsense_colour: RGB matrices from primaries and
white, the tone curves, Bradford adaptation, CIELAB and CIEDE2000 (Sharma, Wu and Dalal 2005),
the point gamma. Also a display model whose readings the tests write as run files."""
import json
import math

D65 = (0.3127, 0.3290)
SRGB = ((0.64, 0.33), (0.30, 0.60), (0.15, 0.06))
BRADFORD = ((0.8951, 0.2664, -0.1614), (-0.7502, 1.7135, 0.0367), (0.0389, -0.0685, 1.0296))


def xyz_of(xy, luminance=1.0):
    x, y = xy
    return (x / y * luminance, luminance, (1 - x - y) / y * luminance)


def mat_vec(m, v):
    return tuple(sum(m[r][k] * v[k] for k in range(3)) for r in range(3))


def mat_mul(a, b):
    return tuple(tuple(sum(a[r][k] * b[k][c] for k in range(3)) for c in range(3))
                 for r in range(3))


def inverse(m):
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return ((( e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det),
            ((f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det),
            ((d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det))


def rgb_to_xyz(primaries, white):
    cols = [xyz_of(p) for p in primaries]
    p = tuple(tuple(cols[c][r] for c in range(3)) for r in range(3))
    s = mat_vec(inverse(p), xyz_of(white))
    return tuple(tuple(p[r][c] * s[c] for c in range(3)) for r in range(3))


def bradford(src_white, dst_white):
    s = mat_vec(BRADFORD, src_white)
    d = mat_vec(BRADFORD, dst_white)
    scale = ((d[0] / s[0], 0, 0), (0, d[1] / s[1], 0), (0, 0, d[2] / s[2]))
    return mat_mul(inverse(BRADFORD), mat_mul(scale, BRADFORD))


def eotf(name, v, white, black=0.0):
    if name == "srgb":
        return white * (v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4)
    if name == "bt1886":
        w, b = white ** (1 / 2.4), black ** (1 / 2.4)
        return (w - b) ** 2.4 * max(v + b / (w - b), 0.0) ** 2.4
    return white * v ** float(name)


def lab(xyz, white):
    def f(t):
        return t ** (1 / 3) if t > (6 / 29) ** 3 else t / (3 * (6 / 29) ** 2) + 4 / 29
    fx, fy, fz = (f(c / w) for c, w in zip(xyz, white))
    return (116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz))


def ciede2000(lab1, lab2):
    L1, a1, b1 = lab1
    L2, a2, b2 = lab2
    cbar = (math.hypot(a1, b1) + math.hypot(a2, b2)) / 2
    g = 0.5 * (1 - math.sqrt(cbar ** 7 / (cbar ** 7 + 25 ** 7)))
    a1p, a2p = (1 + g) * a1, (1 + g) * a2
    c1p, c2p = math.hypot(a1p, b1), math.hypot(a2p, b2)
    h1p = math.degrees(math.atan2(b1, a1p)) % 360 if (a1p or b1) else 0.0
    h2p = math.degrees(math.atan2(b2, a2p)) % 360 if (a2p or b2) else 0.0
    dlp, dcp = L2 - L1, c2p - c1p
    if c1p * c2p == 0:
        dhp = 0.0
    else:
        dhp = h2p - h1p
        dhp = dhp - 360 if dhp > 180 else dhp + 360 if dhp < -180 else dhp
    dHp = 2 * math.sqrt(c1p * c2p) * math.sin(math.radians(dhp / 2))
    lbp, cbp = (L1 + L2) / 2, (c1p + c2p) / 2
    if c1p * c2p == 0:
        hbp = h1p + h2p
    elif abs(h1p - h2p) <= 180:
        hbp = (h1p + h2p) / 2
    else:
        hbp = (h1p + h2p + 360) / 2 if h1p + h2p < 360 else (h1p + h2p - 360) / 2
    t = (1 - 0.17 * math.cos(math.radians(hbp - 30)) + 0.24 * math.cos(math.radians(2 * hbp))
         + 0.32 * math.cos(math.radians(3 * hbp + 6)) - 0.20 * math.cos(math.radians(4 * hbp - 63)))
    dtheta = 30 * math.exp(-((hbp - 275) / 25) ** 2)
    rc = 2 * math.sqrt(cbp ** 7 / (cbp ** 7 + 25 ** 7))
    sl = 1 + 0.015 * (lbp - 50) ** 2 / math.sqrt(20 + (lbp - 50) ** 2)
    sc = 1 + 0.045 * cbp
    sh = 1 + 0.015 * cbp * t
    rt = -math.sin(math.radians(2 * dtheta)) * rc
    return math.sqrt((dlp / sl) ** 2 + (dcp / sc) ** 2 + (dHp / sh) ** 2
                     + rt * (dcp / sc) * (dHp / sh))


def chromaticity(xyz):
    s = sum(xyz)
    return (xyz[0] / s, xyz[1] / s)


def expected(rgb, measured, white_reading, black_reading, primaries=SRGB, target_white=D65,
             curve="2.2", absolute=False, luminance=None):
    """dE2000 of a patch and its point gamma (None off the greys, at 0 and at full), against
    the target the settings describe, seen against the measured white."""
    lw = luminance if luminance is not None else white_reading[1]
    m = rgb_to_xyz(primaries, target_white)
    linear = tuple(eotf(curve, c / 255, lw, black_reading[1]) for c in rgb)
    target = mat_vec(m, linear)
    measured_white_xy = chromaticity(white_reading)
    if not absolute:
        target = mat_vec(bradford(xyz_of(target_white), xyz_of(measured_white_xy)), target)
    ref = xyz_of(target_white if absolute else measured_white_xy, lw)
    de = ciede2000(lab(measured, ref), lab(target, ref))
    gamma = None
    if rgb[0] == rgb[1] == rgb[2] and 0 < rgb[0] < 255 and measured[1] > 0:
        gamma = math.log(measured[1] / white_reading[1]) / math.log(rgb[0] / 255)
    return de, gamma


class Display:
    """Primaries and white (x, y), peak and black in cd/m^2, a power curve per channel and a
    gain per channel: the light it gives for an 8-bit R, G, B."""

    def __init__(self, primaries=SRGB, white=D65, peak=120.0, black=0.0, gamma=(2.2, 2.2, 2.2),
                 gain=(1.0, 1.0, 1.0)):
        self.m = rgb_to_xyz(primaries, white)
        self.peak, self.black, self.gamma, self.gain = peak, black, gamma, gain
        self.white = white

    def light(self, rgb):
        shares = [self.gain[c] * (rgb[c] / 255) ** self.gamma[c] for c in range(3)]
        lit = mat_vec(self.m, tuple((self.peak - self.black) * s for s in shares))
        dark = xyz_of(self.white, self.black)
        return tuple(a + b for a, b in zip(lit, dark))


def grey_levels(steps):
    return [int(math.floor(i / (steps - 1) * 255 + 0.5)) for i in range(steps)]


def write_run(path, display, sets, target, tolerance=None, native=False):
    """A run file as tqsense-cli writes it, every patch read off `display`; `sets` maps a set's
    name to its [(name, (r, g, b))]. Returns the plan."""
    plan = [("reference", "white", (255, 255, 255)), ("reference", "black", (0, 0, 0))]
    if native:
        plan += [("reference", n, rgb) for n, rgb in
                 (("red", (255, 0, 0)), ("green", (0, 255, 0)), ("blue", (0, 0, 255)))]
    for name, patches in sets.items():
        plan += [(name, p, rgb) for p, rgb in patches]
    lines = [{"type": "run", "writer": "test", "format": 1, "started": "2027-01-02T05:00:00Z"},
             {"type": "settings", "target": target, "tolerance": tolerance,
              "sets": [{"name": n, "source": "the test"} for n in sets],
              "patches": [{"index": i + 1, "set": s, "name": n, "rgb": list(rgb)}
                          for i, (s, n, rgb) in enumerate(plan)]},
             {"type": "instrument", "device": {"serial_number": "TEST0001", "model": 769,
                                               "calibration_version": 770}}]
    for i, (s, n, rgb) in enumerate(plan):
        x, y, z = display.light(rgb)
        lines.append({"type": "patch", "index": i + 1, "set": s, "name": n, "rgb": list(rgb),
                      "time": "2027-01-02T05:00:%02d.000Z" % (i + 1), "X": x, "Y": y, "Z": z,
                      "timings_ms": {"acknowledge": 30, "settle": 200, "read": 1000}})
    with open(path, "w") as f:
        for line in lines:
            f.write(json.dumps(line) + "\n")
    return plan
