/*
 * Judges a measured patch against its target. analysePatch gets the target light from comparedXyz,
 * which builds on standardXyz, and takes both colours to CIELAB under labWhite, so that the
 * differences share one white. Unless the target is absolute, that white has the measured white's
 * chromaticity, and the tint of the display's white is not counted against its patches;
 * whiteDeltaE reports it separately. Greys also get gamma, colour temperature and channel balance,
 * and statsOf sums up a list of values.
 */
#include "tqcolour/analysis.h"

#include <algorithm>
#include <cmath>

#include "tqcolour/adaptation.h"
#include "tqcolour/itp.h"
#include "tqcolour/matrices.h"

namespace tqcolour {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLeastColouredShare = 1e-4;

Chromaticity measuredWhiteXy(const Target& t) {
  std::optional<Chromaticity> xy = chromaticityOf(t.measuredWhite);
  return xy ? *xy : t.white;
}

double chroma(const Lab& c) {
  return std::hypot(c.a, c.b);
}

double uvDistance(const Chromaticity& a, const Chromaticity& b) {
  Chromaticity ua = uvPrime(a), ub = uvPrime(b);
  return std::hypot(ua.x - ub.x, ua.y - ub.y);
}

// log(share) / log(signal), for a signal strictly between 0 and 1 and light above none.
std::optional<double> pointGamma(double share, double signal) {
  if (!(signal > 0.0 && signal < 1.0 && share > 0.0)) return std::nullopt;
  return std::log(share) / std::log(signal);
}

}  // namespace

Xyz standardXyz(const Target& t, const std::array<int, 3>& rgb) {
  if (!t.given.empty()) {
    // Given values are relative to a white of Y 1, so they scale by the target luminance.
    const Xyz& v = t.given.at(rgb);
    return {v.x * t.luminance, v.y * t.luminance, v.z * t.luminance};
  }
  Xyz linear;
  double* channels[] = {&linear.x, &linear.y, &linear.z};
  for (int c = 0; c < 3; ++c) {
    *channels[c] = eotfLuminance(t.eotf, rgb[c] / 255.0, t.luminance, t.black);
  }
  return applyMatrix(t.rgbToXyz, linear);
}

Xyz comparedXyz(const Target& t, const std::array<int, 3>& rgb) {
  Xyz standard = standardXyz(t, rgb);
  if (t.absolute) return standard;
  // Both whites have Y 1, so the target white changes its tint and keeps its luminance.
  Matrix3 adapt = bradfordAdaptation(xyzOf(t.white, 1.0), xyzOf(measuredWhiteXy(t), 1.0));
  return applyMatrix(adapt, standard);
}

// Must pick the same white as comparedXyz, or the target's own white would stop landing at a* = b*
// = 0.
Xyz labWhite(const Target& t) {
  return xyzOf(t.absolute ? t.white : measuredWhiteXy(t), t.luminance);
}

GreyValues greyValues(const Target& t, int signal, const Xyz& measured) {
  GreyValues g;
  double v = signal / 255.0;
  g.gamma = pointGamma(measured.y / t.measuredWhite.y, v);
  g.targetGamma = pointGamma(standardXyz(t, {signal, signal, signal}).y / t.luminance, v);
  // Below a ten-thousandth of white, what little light there is has no colour worth telling.
  std::optional<Chromaticity> xy = chromaticityOf(measured);
  if (!xy || !(measured.y > kLeastColouredShare * t.measuredWhite.y)) return g;
  if (std::optional<Temperature> temperature = colourTemperature(xy->x, xy->y)) {
    g.cct = temperature->kelvin;
    g.duv = temperature->duv;
  }
  g.duvPrime = uvDistance(*xy, t.white);
  if (std::optional<Matrix3> toRgb = inverse(t.rgbToXyz)) {
    // Luminance is fixed at 1, so the balance tells tint alone: 100, 100, 100 is the target white,
    // whatever the grey's level.
    Xyz rgb = applyMatrix(*toRgb, xyzOf(*xy, 1.0));
    g.balance = std::array<double, 3>{rgb.x * 100.0, rgb.y * 100.0, rgb.z * 100.0};
  }
  return g;
}

PatchResult analysePatch(const Target& t, const std::array<int, 3>& rgb, const Xyz& measured) {
  PatchResult r;
  r.measured = measured;
  r.target = comparedXyz(t, rgb);
  Xyz white = labWhite(t);
  r.measuredLab = labOf(measured, white);
  r.targetLab = labOf(r.target, white);
  r.de2000 = deltaE2000(r.measuredLab, r.targetLab);
  if (t.eotf.kind == Eotf::kPq) r.deItp = deltaEItp(measured, r.target);
  const Lab& m = r.measuredLab;
  const Lab& g = r.targetLab;
  r.dL = m.l - g.l;
  r.dC = chroma(m) - chroma(g);
  double da = m.a - g.a, db = m.b - g.b;
  // The hue difference is what remains of the a*, b* distance after chroma; rounding can push its
  // square just below 0, which sqrt would turn into NaN.
  double dh = std::sqrt(std::max(0.0, da * da + db * db - r.dC * r.dC));
  // The sign of the hue angle's turn from the target to the measured colour.
  double turn = std::atan2(m.b, m.a) - std::atan2(g.b, g.a);
  // From 170 to -170 degrees the raw turn is -340; adding 360 gives the short way, +20.
  if (turn > kPi) turn -= 2.0 * kPi;
  if (turn < -kPi) turn += 2.0 * kPi;
  r.dH = turn < 0.0 ? -dh : dh;
  if (rgb[0] == rgb[1] && rgb[1] == rgb[2]) r.grey = greyValues(t, rgb[0], measured);
  return r;
}

double whiteDeltaE(const Target& t) {
  Xyz white = xyzOf(t.white, t.luminance);
  return deltaE2000(labOf(t.measuredWhite, white), labOf(white, white));
}

Stats statsOf(std::vector<double> values) {
  Stats s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  double sum = 0.0;
  for (double v : values) sum += v;
  s.average = sum / values.size();
  s.min = values.front();
  s.max = values.back();
  // Interpolates between ranks: 11 values give rank 9.5, halfway between the tenth and the
  // eleventh.
  double rank = 0.95 * (values.size() - 1);
  size_t low = static_cast<size_t>(rank);
  size_t high = std::min(low + 1, values.size() - 1);
  s.p95 = values[low] + (values[high] - values[low]) * (rank - low);
  return s;
}

std::optional<double> contrastRatio(const Xyz& white, const Xyz& black) {
  if (!(black.y > 0.0)) return std::nullopt;
  return white.y / black.y;
}

}  // namespace tqcolour
