// The curves are found in the display's own drive space: A, whose columns are the primaries less
// the black, splits a grey's light into how far each channel is driven (its response f). A target
// grey of the plan's white is a fraction s of the way from the display's black to that white, so
// each channel needs s times the white's drive, and its table is the inverse of its response at
// that drive. A channel's response is interpolated between the measured greys by a monotone
// cubic (Fritsch and Carlson 1980), so that the tables are smooth and never fold back.
#include "tqcolour/calibration_curves.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "tqcolour/matrices.h"

namespace tqcolour {
namespace {

using Vector3 = std::array<double, 3>;

Vector3 toVector(const Xyz& v) {
  return {v.x, v.y, v.z};
}

Xyz toXyz(const Vector3& v) {
  return {v[0], v[1], v[2]};
}

Vector3 multiply(const Matrix3& m, const Vector3& v) {
  Xyz r = applyMatrix(m, toXyz(v));
  return toVector(r);
}

// One channel's response: drive (0 to 1) to f, rising, with monotone cubic tangents.
struct Response {
  std::vector<double> drive, f, slope;

  double at(double x) const {
    if (x <= drive.front()) return f.front();
    if (x >= drive.back()) return f.back();
    size_t i = std::upper_bound(drive.begin(), drive.end(), x) - drive.begin() - 1;
    double h = drive[i + 1] - drive[i], t = (x - drive[i]) / h;
    double t2 = t * t, t3 = t2 * t;
    return (2 * t3 - 3 * t2 + 1) * f[i] + (t3 - 2 * t2 + t) * h * slope[i] +
           (-2 * t3 + 3 * t2) * f[i + 1] + (t3 - t2) * h * slope[i + 1];
  }

  // The drive that gives `value`, by bisection: at() rises, so this is its inverse.
  double driveFor(double value) const {
    if (value <= f.front()) return drive.front();
    if (value >= f.back()) return drive.back();
    double lo = drive.front(), hi = drive.back();
    for (int i = 0; i < 60; ++i) {
      double mid = 0.5 * (lo + hi);
      (at(mid) < value ? lo : hi) = mid;
    }
    return 0.5 * (lo + hi);
  }

  double max() const { return f.back(); }
};

Response responseOf(std::vector<double> drive, std::vector<double> f) {
  Response r{std::move(drive), std::move(f), {}};
  size_t n = r.drive.size();
  // Rising, strictly: a flat or noisy step would make the inverse ambiguous.
  for (size_t i = 1; i < n; ++i) r.f[i] = std::max(r.f[i], r.f[i - 1] + 1e-9);
  std::vector<double> secant(n - 1);
  for (size_t i = 0; i + 1 < n; ++i) {
    secant[i] = (r.f[i + 1] - r.f[i]) / (r.drive[i + 1] - r.drive[i]);
  }
  r.slope.resize(n);
  r.slope[0] = secant[0];
  r.slope[n - 1] = secant[n - 2];
  for (size_t i = 1; i + 1 < n; ++i) {
    r.slope[i] = secant[i - 1] * secant[i] <= 0 ? 0.0 : 0.5 * (secant[i - 1] + secant[i]);
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    double a = r.slope[i] / secant[i], b = r.slope[i + 1] / secant[i];
    double norm = a * a + b * b;
    if (norm > 9.0) {
      double tau = 3.0 / std::sqrt(norm);
      r.slope[i] = tau * a * secant[i];
      r.slope[i + 1] = tau * b * secant[i];
    }
  }
  return r;
}

// The display in its drive space: A's inverse and each channel's response.
struct DriveSpace {
  Vector3 black;
  Matrix3 toDrive;
  std::array<Response, 3> channel;

  Vector3 driveOf(const Xyz& v) const {
    Vector3 x = toVector(v);
    for (int i = 0; i < 3; ++i) x[i] -= black[i];
    return multiply(toDrive, x);
  }
};

DriveSpace driveSpaceOf(const DisplayResponse& display) {
  if (display.greys.size() < 2) throw std::invalid_argument("at least two greys are needed");
  DriveSpace s;
  s.black = toVector(display.black);
  Matrix3 a;
  for (int c = 0; c < 3; ++c) {
    Vector3 p = toVector(display.primaries[c]);
    for (int r = 0; r < 3; ++r) a[r][c] = p[r] - s.black[r];
  }
  std::optional<Matrix3> toDrive = inverse(a);
  if (!toDrive) throw std::invalid_argument("the primaries do not span a gamut");
  s.toDrive = *toDrive;
  std::vector<double> drive;
  std::array<std::vector<double>, 3> f;
  for (const GreyStep& g : display.greys) {
    Vector3 d = s.driveOf(g.xyz);
    drive.push_back(g.drive);
    for (int i = 0; i < 3; ++i) f[i].push_back(std::max(0.0, d[i]));
  }
  for (int i = 0; i < 3; ++i) s.channel[i] = responseOf(drive, f[i]);
  return s;
}

template <typename... Values>
std::string formattedNote(const char* format, Values... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// Moves a white the display cannot show toward the display's own white, as little as needed.
Chromaticity reachableChromaticity(const DriveSpace& s, Chromaticity aim, const Xyz& nativeWhite,
                                   std::vector<std::string>& notes) {
  auto reachable = [&](const Chromaticity& c) {
    Vector3 d = multiply(s.toDrive, toVector(xyzOf(c, 1.0)));
    return d[0] > 1e-6 && d[1] > 1e-6 && d[2] > 1e-6;
  };
  if (reachable(aim)) return aim;
  Chromaticity native = chromaticityOf(nativeWhite).value_or(aim);
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < 50; ++i) {
    double t = 0.5 * (lo + hi);
    Chromaticity c{aim.x + t * (native.x - aim.x), aim.y + t * (native.y - aim.y)};
    (reachable(c) ? hi : lo) = t;
  }
  Chromaticity c{aim.x + hi * (native.x - aim.x), aim.y + hi * (native.y - aim.y)};
  notes.push_back(formattedNote(
      "the white x %.4f, y %.4f lies outside what the display can show: aiming at x %.4f, "
      "y %.4f, on the way to its own white",
      aim.x, aim.y, c.x, c.y));
  return c;
}

// The largest luminance at chromaticity c that no channel must be driven past its full drive for.
double peakLuminance(const DriveSpace& s, const Chromaticity& c) {
  Vector3 a = multiply(s.toDrive, toVector(xyzOf(c, 1.0)));
  Vector3 k = multiply(s.toDrive, s.black);
  double peak = INFINITY;
  for (int i = 0; i < 3; ++i) peak = std::min(peak, (s.channel[i].max() + k[i]) / a[i]);
  return peak;
}

double signalOf(int entry) {
  return entry / double(kCurveEntries - 1);
}

// How far a target grey lies from the display's black to the plan's white.
double fractionAt(const CalibrationPlan& plan, const DisplayResponse& display,
                  const CalibrationTarget& target, double v) {
  double y = target.tone(v, plan.blackLuminance, plan.white.y);
  double span = plan.white.y - display.black.y;
  return std::clamp((y - display.black.y) / span, 0.0, 1.0);
}

void makeRising(std::vector<double>& table) {
  for (size_t i = 1; i < table.size(); ++i) table[i] = std::max(table[i], table[i - 1]);
}

}  // namespace

Curves identityCurves() {
  Curves c;
  for (auto& table : c.channel) {
    table.resize(kCurveEntries);
    for (int i = 0; i < kCurveEntries; ++i) table[i] = signalOf(i);
  }
  return c;
}

double applyCurve(const std::vector<double>& table, double v) {
  double x = std::clamp(v, 0.0, 1.0) * (table.size() - 1);
  size_t i = std::min(static_cast<size_t>(x), table.size() - 2);
  double t = x - i;
  return table[i] + t * (table[i + 1] - table[i]);
}

int applyCurve8(const std::vector<double>& table, int value) {
  return static_cast<int>(std::lround(255.0 * applyCurve(table, value / 255.0)));
}

std::string curvesText(const Curves& curves) {
  std::string text = "tqsense calibration curves\n";
  char line[96];
  size_t n = curves.channel[0].size();
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.6f\n", i / double(n - 1),
                  curves.channel[0][i], curves.channel[1][i], curves.channel[2][i]);
    text += line;
  }
  return text;
}

Curves curvesFromText(const std::string& text) {
  constexpr size_t kMostEntries = 65536;
  auto refuse = [](size_t number, const std::string& why) {
    throw std::invalid_argument("line " + std::to_string(number) + ": " + why);
  };
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "tqsense calibration curves") {
    refuse(1, "not calibration curves (the first line is \"tqsense calibration curves\")");
  }
  Curves curves;
  std::vector<std::pair<size_t, double>> inputs;  // line number and input
  for (size_t number = 2; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    double input, out[3];
    std::string rest;
    if (!(fields >> input >> out[0] >> out[1] >> out[2]) || (fields >> rest)) {
      refuse(number, "four numbers are expected: the input and the red, green and blue outputs");
    }
    for (double v : {input, out[0], out[1], out[2]}) {
      if (!(v >= 0.0 && v <= 1.0)) refuse(number, "every number lies from 0 to 1");
    }
    if (inputs.size() == kMostEntries) refuse(number, "more than 65,536 entries");
    for (int c = 0; c < 3; ++c) curves.channel[c].push_back(out[c]);
    inputs.emplace_back(number, input);
  }
  if (inputs.size() < 2) refuse(inputs.empty() ? 2 : inputs[0].first, "at least two entries");
  // The tables are read at equal steps from 0 to 1.
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (std::fabs(inputs[i].second - i / double(inputs.size() - 1)) > 1e-5) {
      refuse(inputs[i].first, "the inputs rise from 0 to 1 in equal steps");
    }
  }
  return curves;
}

CalibrationPlan planCurves(const DisplayResponse& display, const CalibrationTarget& target) {
  DriveSpace s = driveSpaceOf(display);
  CalibrationPlan plan;
  Chromaticity c = reachableChromaticity(s, target.white, display.greys.back().xyz, plan.notes);
  double peak = peakLuminance(s, c);
  double luminance = target.whiteLuminance.value_or(peak);
  if (luminance > peak) {
    plan.notes.push_back(formattedNote(
        "the display gives at most %.1f cd/m^2 at this white, not %.1f: aiming at %.1f", peak,
        luminance, peak));
    luminance = peak;
  }
  plan.white = xyzOf(c, luminance);
  plan.blackLuminance = target.blackLuminance.value_or(display.black.y);
  if (plan.blackLuminance < display.black.y) {
    plan.notes.push_back(formattedNote(
        "the display's black is %.3f cd/m^2, above the %.3f asked for: aiming at its own",
        display.black.y, plan.blackLuminance));
    plan.blackLuminance = display.black.y;
  }
  Vector3 whiteDrive = s.driveOf(plan.white);
  for (int i = 0; i < 3; ++i) {
    auto& table = plan.curves.channel[i];
    table.resize(kCurveEntries);
    for (int e = 0; e < kCurveEntries; ++e) {
      double fraction = fractionAt(plan, display, target, signalOf(e));
      table[e] = s.channel[i].driveFor(fraction * whiteDrive[i]);
    }
    makeRising(table);
  }
  return plan;
}

Xyz targetGrey(const CalibrationPlan& plan, const DisplayResponse& display,
               const CalibrationTarget& target, double v) {
  double s = fractionAt(plan, display, target, v);
  const Xyz& k = display.black;
  return {k.x + s * (plan.white.x - k.x), k.y + s * (plan.white.y - k.y),
          k.z + s * (plan.white.z - k.z)};
}

Curves refineCurves(const CalibrationPlan& plan, const DisplayResponse& display,
                    const CalibrationTarget& target, const std::vector<GreyStep>& measured) {
  DriveSpace s = driveSpaceOf(display);
  // Each measured grey's error in drive: what the channels must add to reach its target.
  std::vector<double> signal;
  std::array<std::vector<double>, 3> error;
  for (const GreyStep& g : measured) {
    Vector3 want = s.driveOf(targetGrey(plan, display, target, g.drive));
    Vector3 got = s.driveOf(g.xyz);
    signal.push_back(g.drive);
    for (int i = 0; i < 3; ++i) error[i].push_back(want[i] - got[i]);
  }
  auto errorAt = [&](int i, double v) {
    if (v <= signal.front()) return error[i].front();
    if (v >= signal.back()) return error[i].back();
    size_t j = std::upper_bound(signal.begin(), signal.end(), v) - signal.begin() - 1;
    double t = (v - signal[j]) / (signal[j + 1] - signal[j]);
    return error[i][j] + t * (error[i][j + 1] - error[i][j]);
  };
  Curves refined = plan.curves;
  for (int i = 0; i < 3; ++i) {
    auto& table = refined.channel[i];
    const Response& r = s.channel[i];
    for (int e = 0; e < kCurveEntries; ++e) {
      double f = r.at(table[e]) + errorAt(i, signalOf(e));
      table[e] = r.driveFor(std::clamp(f, 0.0, r.max()));
    }
    makeRising(table);
  }
  return refined;
}

}  // namespace tqcolour
