// Displays that show RGB: how a display turns the levels it is shown into light, and the built-in
// display models.
#include <algorithm>
#include <cmath>

#include "tqsim/simulator.h"

namespace tqsim {
namespace {

using Vector3 = std::array<double, 3>;
using Matrix3 = std::array<Vector3, 3>;

// Turns RGB levels into tristimulus light and supplies a fixed set of ready-made displays. Each
// channel passes through its video curve, gain, offset and tone curve. The three shares then lower
// one another and are mixed through the primaries on top of the black level. displayLight adds
// what depends on the patch: dimming by the lit load, then falloff by the window's place. The
// built-in displays go through the same path once, on first use, and lookups by name point into
// that shared list.
Vector3 xyzOf(Chromaticity c) {
  return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y};
}

double determinant(const Matrix3& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Solves m v = b by Cramer's rule (m: the primaries' X, Y, Z as columns).
Vector3 solve(const Matrix3& m, const Vector3& b) {
  // Must not be zero, which holds as long as the three primaries do not lie on one line in the
  // chromaticity diagram.
  double d = determinant(m);
  Vector3 v{};
  for (int col = 0; col < 3; ++col) {
    Matrix3 replaced = m;
    for (int row = 0; row < 3; ++row) replaced[row][col] = b[row];
    v[col] = determinant(replaced) / d;
  }
  return v;
}

// Linear interpolation in outputs at equally spaced inputs from 0 to 1.
double interpolate(const std::vector<double>& table, double level) {
  // Fewer than two entries form no segment, so the level passes through; this also keeps size() -
  // 2 below from wrapping.
  if (table.size() < 2) return level;
  double at = std::clamp(level, 0.0, 1.0) * static_cast<double>(table.size() - 1);
  // The cap makes level 1 use the last segment with f = 1 instead of reading past the end. With 11
  // entries, level 0.25 gives at = 2.5, i = 2 and f = 0.5, halfway between entries 2 and 3.
  size_t i = std::min(static_cast<size_t>(at), table.size() - 2);
  double f = at - static_cast<double>(i);
  return table[i] + f * (table[i + 1] - table[i]);
}

// BT.1886: L = a max(V + b, 0) ^ gamma between black and peak, as a share of peak - black.
double bt1886(double v, double gamma, double black, double peak) {
  // Without a span between black and peak the formula would divide by zero, so the plain power law
  // stands in.
  if (peak <= black) return std::pow(v, gamma);
  double lw = std::pow(peak, 1.0 / gamma), lb = std::pow(std::max(black, 0.0), 1.0 / gamma);
  double a = std::pow(lw - lb, gamma), b = lb / (lw - lb);
  // Black is taken out again because undimmed adds it for the whole screen. Hence v = 0 gives 0
  // and v = 1 gives 1, and with black 0 the result is simply v ^ gamma.
  return (a * std::pow(std::max(v + b, 0.0), gamma) - black) / (peak - black);
}

double toneOf(const ToneResponse& t, double drive, const DisplayModel& m) {
  switch (t.curve) {
    case ToneCurve::kPower:
      return std::pow(drive, t.gamma);
    case ToneCurve::kSrgb:
      return drive <= 0.04045 ? drive / 12.92 : std::pow((drive + 0.055) / 1.055, 2.4);
    case ToneCurve::kBt1886:
      return bt1886(drive, t.gamma, m.blackLuminance, m.peakLuminance);
    case ToneCurve::kTable:
      return interpolate(t.table, drive);
  }
  return drive;
}

// The light of RGB filling the screen, before dimming.
Vector3 undimmed(const DisplayModel& m, const std::array<double, 3>& rgb) {
  Vector3 share{};
  for (int c = 0; c < 3; ++c) {
    double level = std::clamp(rgb[c] / 255.0, 0.0, 1.0);
    if (!m.videoCurves[c].empty()) level = interpolate(m.videoCurves[c], level);
    // Clamped before the tone curve, so a negative offset cannot hand pow a negative base.
    double drive = std::clamp(m.gain[c] * level + m.offset[c], 0.0, 1.0);
    share[c] = std::clamp(toneOf(m.tone[c], drive, m), 0.0, 1.0);
  }
  Vector3 lowered{};
  for (int c = 0; c < 3; ++c) {
    double others = share[(c + 1) % 3] + share[(c + 2) % 3];
    // A primary shown alone keeps its full share. At full white the others sum to 2, so each share
    // drops to 1 - nonAdditivity.
    lowered[c] = share[c] * (1.0 - m.nonAdditivity * 0.5 * others);
  }
  Matrix3 primaries{};
  const Chromaticity* p[3] = {&m.red, &m.green, &m.blue};
  for (int c = 0; c < 3; ++c) {
    Vector3 v = xyzOf(*p[c]);
    for (int row = 0; row < 3; ++row) primaries[row][c] = v[row];
  }
  Vector3 white = xyzOf(m.white);
  // Each primary's scale, so that the three at full drive make the white at its luminance: the
  // primaries alone then add up to a little more than the white, as they do on a real display.
  Vector3 scale = solve(primaries, white);
  // Dividing by 1 - nonAdditivity cancels the loss at full white, so white lands exactly on
  // peakLuminance. It needs nonAdditivity below 1.
  double span = (m.peakLuminance - m.blackLuminance) / (1.0 - m.nonAdditivity);
  Vector3 out{};
  for (int row = 0; row < 3; ++row) {
    // Black has the white's chromaticity. As white[1] is 1, out[1] is the luminance itself.
    out[row] = m.blackLuminance * white[row];
    for (int c = 0; c < 3; ++c) out[row] += primaries[row][c] * scale[c] * lowered[c] * span;
  }
  return out;
}

}  // namespace

Tristimulus displayLight(const DisplayModel& m, const Patch& patch) {
  Vector3 light = undimmed(m, patch.rgb);
  // A dimmingLoad of 1 or more turns dimming off, and the peak must be positive because the load
  // is divided by it.
  if (m.dimmingLoad < 1.0 && m.peakLuminance > 0.0) {
    double area = std::clamp(patch.windowPercent / 100.0, 0.0, 1.0);
    double grey = patch.background;
    double around = area < 1.0 ? undimmed(m, {grey, grey, grey})[1] : 0.0;
    // Mean luminance of window and surround as a share of the peak, taken before any dimming.
    double load = (area * light[1] + (1.0 - area) * around) / m.peakLuminance;
    if (load > m.dimmingLoad) {
      // The factor is 1 at the threshold, so there is no jump. Full white on the OLED has load 1,
      // giving 0.2 ^ 0.7 = 0.324, and 500 becomes 162 cd/m^2.
      double factor = std::pow(m.dimmingLoad / load, m.dimmingExponent);
      for (double& v : light) v *= factor;
    }
  }
  const Falloff& f = m.falloff;
  if (f.dimming != 0.0 || f.tilt[0] != 0.0 || f.tilt[1] != 0.0 || f.blueLoss != 0.0) {
    // The window centre's place on the screen, from -1 to 1 each way.
    double side = std::sqrt(std::clamp(patch.windowPercent / 100.0, 0.0, 1.0));
    // Scaling by 1 - side keeps the window on the screen: at 25 % its side is 0.5, so the centre
    // reaches at most 0.5. A full-screen window sits at 0 wherever it is placed and gets no
    // falloff.
    double u = (2.0 * std::clamp(patch.at[0], 0.0, 1.0) - 1.0) * (1.0 - side);
    double v = (2.0 * std::clamp(patch.at[1], 0.0, 1.0) - 1.0) * (1.0 - side);
    // Halved so that a corner gives 1 and the middle of an edge 0.5.
    double r2 = (u * u + v * v) / 2.0;
    double scale = std::max(0.0, 1.0 - f.dimming * r2 + f.tilt[0] * u + f.tilt[1] * v);
    for (double& c : light) c *= scale;
    // Only Z is lowered, so the colour turns warmer while the luminance stays as scaled above.
    light[2] *= std::max(0.0, 1.0 - f.blueLoss * r2);
  }
  return {light[0], light[1], light[2]};
}

namespace {

ToneResponse power(double gamma) {
  return {ToneCurve::kPower, gamma, {}};
}

std::array<ToneResponse, 3> all(const ToneResponse& t) {
  return {t, t, t};
}

// Computes the light for the default patch, so the model must be complete before this call. Timing
// fields such as response, drift and PWM do not enter displayLight and can be set on the result
// afterwards.
Display shown(const char* name, const char* description, const DisplayModel& model) {
  Display d;
  d.name = name;
  d.description = description;
  d.model = model;
  d.xyz = displayLight(model, d.patch);
  return d;
}

std::vector<Display> makeModels() {
  DisplayModel srgb;  // the defaults: sRGB primaries, D65, 100 cd/m^2, the sRGB curve

  DisplayModel wide;
  wide.red = {0.680, 0.320};
  wide.green = {0.265, 0.690};
  wide.blue = {0.150, 0.060};
  wide.peakLuminance = 250.0;
  wide.blackLuminance = 0.25;
  wide.tone = all({ToneCurve::kBt1886, 2.4, {}});
  wide.nonAdditivity = 0.015;
  Display lcd = shown("wide-gamut-lcd",
                      "wide-gamut LCD: P3 primaries, D65, 250 cd/m^2, black 0.25, BT.1886, "
                      "1.5 % non-additive, response 5 ms, warming up 1.5 % (8 min)",
                      wide);
  lcd.responseMicros = 5000.0;
  lcd.driftPercent = 1.5;
  lcd.driftMinutes = 8.0;

  DisplayModel emissive;
  emissive.red = {0.675, 0.322};
  emissive.green = {0.230, 0.710};
  emissive.blue = {0.140, 0.050};
  emissive.peakLuminance = 500.0;
  emissive.tone = all(power(2.2));
  emissive.nonAdditivity = 0.005;
  emissive.dimmingLoad = 0.2;
  emissive.dimmingExponent = 0.7;
  Display oled = shown("oled",
                       "OLED: 500 cd/m^2 in a small window, dimming above a fifth of the screen "
                       "lit (full white 162), gamma 2.2, PWM 240 Hz, response 0.1 ms",
                       emissive);
  oled.waveform = Waveform::kPwm;
  oled.pwmHz = 240.0;
  oled.pwmDuty = 0.5;
  oled.responseMicros = 100.0;

  DisplayModel off;
  off.white = {0.3457, 0.3585};
  off.peakLuminance = 140.0;
  off.blackLuminance = 0.3;
  off.tone = all(power(2.4));
  // At full level green's drive is 0.92, and 0.92 ^ 2.4 leaves about 82 % of its light.
  off.gain = {1.0, 0.92, 1.0};
  off.nonAdditivity = 0.01;
  Display miscalibrated = shown("miscalibrated",
                                "miscalibrated: warm white (x 0.3457, y 0.3585), gamma 2.4, "
                                "green gain 0.92, 140 cd/m^2, black 0.3, response 6 ms",
                                off);
  miscalibrated.responseMicros = 6000.0;

  DisplayModel va;
  va.peakLuminance = 200.0;
  va.blackLuminance = 0.07;
  // The 2.2 has no effect here, since toneOf reads only the table for this curve. The 11 outputs
  // lie 0.1 of drive apart.
  va.tone = all({ToneCurve::kTable,
                 2.2,
                 {0.0, 0.004, 0.024, 0.066, 0.13, 0.215, 0.325, 0.46, 0.615, 0.795, 1.0}});
  Display slow = shown("slow-panel",
                       "slow panel: sRGB primaries, D65, 200 cd/m^2, black 0.07, a measured "
                       "tone table, response 60 ms",
                       va);
  slow.responseMicros = 60000.0;

  DisplayModel patchy;  // sRGB, D65, 120 cd/m^2, darker and warmer towards its edges
  patchy.peakLuminance = 120.0;
  patchy.falloff.dimming = 0.3;
  // The second tilt is negative because v = -1 is the top. A tiny window in the top right corner
  // gets 1 - 0.3 + 0.045 + 0.03 = 0.775.
  patchy.falloff.tilt = {0.045, -0.03};
  patchy.falloff.blueLoss = 0.15;
  Display uneven = shown("uneven",
                         "uneven backlight: sRGB primaries, D65, 120 cd/m^2 at the centre, "
                         "30 % darker in the corners, brighter to the right and the top, "
                         "15 % less blue in the corners",
                         patchy);

  return {
      shown("srgb", "ideal sRGB display: sRGB primaries, D65, 100 cd/m^2, black 0, instant", srgb),
      lcd,
      oled,
      miscalibrated,
      slow,
      uneven,
  };
}

}  // namespace

const std::vector<Display>& displayModels() {
  // Built on the first call and kept until the program ends, so references and pointers into it
  // stay valid.
  static const std::vector<Display> all = makeModels();
  return all;
}

// Matches the exact name, case included, and gives null when there is none.
const Display* findDisplayModel(const std::string& name) {
  for (const Display& d : displayModels()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

}  // namespace tqsim
