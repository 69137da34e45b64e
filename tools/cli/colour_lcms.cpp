// Colour values through Little CMS. It has no Planckian locus of its own, so Duv measures the
// distance from Krystek's rational approximation of the locus (CIE 1960 u, v; 1000 to 15000 K)
// at the colour temperature that Little CMS finds with Robertson's method.
#include <lcms2.h>

#include <cmath>

#include "colour.h"

namespace cli {
namespace {

constexpr double kMaxDuv = 0.05;
constexpr double kMinKelvin = 1000.0;
constexpr double kMaxKelvin = 15000.0;

cmsCIEXYZ toLcms(const Xyz& v) {
  return {v.x, v.y, v.z};
}

// CIE 1960 u, v of the Planckian radiator at `kelvin` (Krystek 1985).
void planckianUv(double kelvin, double& u, double& v) {
  double t = kelvin;
  u = (0.860117757 + 1.54118254e-4 * t + 1.28641212e-7 * t * t) /
      (1.0 + 8.42420235e-4 * t + 7.08145163e-7 * t * t);
  v = (0.317398726 + 4.22806245e-5 * t + 4.20481691e-8 * t * t) /
      (1.0 - 2.89741816e-5 * t + 1.61456053e-7 * t * t);
}

void addTemperature(const cmsCIExyY& xyY, double uPrime, double vPrime, ColourValues& values) {
  double kelvin = 0.0;
  if (!cmsTempFromWhitePoint(&kelvin, &xyY) || kelvin < kMinKelvin || kelvin > kMaxKelvin) return;
  double u = uPrime;
  double v = vPrime * 2.0 / 3.0;  // CIE 1960 v
  double uT = 0.0, vT = 0.0;
  planckianUv(kelvin, uT, vT);
  double distance = std::hypot(u - uT, v - vT);
  if (distance > kMaxDuv) return;
  values.cct = kelvin;
  values.duv = v >= vT ? distance : -distance;
}

// Lab takes each component as a ratio to the white's, so cd/m^2 cancels as long as both share the
// unit; a colour equal to its white gives L 100, a and b 0.
cmsCIELab labOf(const Xyz& xyz, const Xyz& white) {
  cmsCIEXYZ w = toLcms(white);
  cmsCIEXYZ c = toLcms(xyz);
  cmsCIELab lab;
  cmsXYZ2Lab(&w, &lab, &c);
  return lab;
}

Xyz d65White(double luminance) {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504.0);
  // Set before the conversion, which scales X and Z along with Y.
  white.Y = luminance;
  cmsCIEXYZ xyz;
  cmsxyY2XYZ(&xyz, &white);
  return {xyz.X, xyz.Y, xyz.Z};
}

}  // namespace

bool colourAvailable() {
  return true;
}

ColourValues colourValues(const Xyz& xyz, const std::optional<Xyz>& white) {
  ColourValues values;
  if (white) {
    cmsCIELab lab = labOf(xyz, *white);
    values.lab = Lab{lab.L, lab.a, lab.b};
  }
  if (xyz.x + xyz.y + xyz.z <= 0.0) return values;
  cmsCIEXYZ c = toLcms(xyz);
  cmsCIExyY xyY;
  cmsXYZ2xyY(&xyY, &c);
  values.x = xyY.x;
  values.y = xyY.y;
  double d = -2.0 * xyY.x + 12.0 * xyY.y + 3.0;
  values.u = 4.0 * xyY.x / d;
  values.v = 9.0 * xyY.y / d;
  addTemperature(xyY, *values.u, *values.v, values);
  return values;
}

std::optional<double> deltaE2000(const Xyz& colour, const Xyz& reference,
                                 const std::optional<Xyz>& white) {
  // Without a white, the reference itself lands at L 100.
  Xyz w = white ? *white : d65White(reference.y);
  cmsCIELab a = labOf(colour, w);
  cmsCIELab b = labOf(reference, w);
  return cmsCIE2000DeltaE(&a, &b, 1.0, 1.0, 1.0);
}

}  // namespace cli
