// Colour values of a reading: chromaticity, correlated colour temperature and Duv (our own, in
// colour_temperature.cpp), CIELAB against a reference white and CIEDE2000 (Little CMS, which
// every build links, the Windows cross build included).
#pragma once

#include <array>
#include <optional>

namespace tqcolour {

// Tristimulus values in cd/m^2; Y is the luminance.
struct Xyz {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct Lab {
  double l = 0.0;
  double a = 0.0;
  double b = 0.0;
};

struct ColourValues {
  std::optional<double> x, y;      // CIE 1931 chromaticity; none for no light at all
  std::optional<double> u, v;      // CIE 1976 u', v'
  std::optional<double> cct, duv;  // see colourTemperature()
  std::optional<Lab> lab;          // only against a reference white
};

// Correlated colour temperature in kelvin and Duv, the signed distance from the Planckian locus in
// CIE 1960 u, v (positive above it, towards green).
struct Temperature {
  double kelvin = 0.0;
  double duv = 0.0;
};

// The colour temperature of CIE 1931 chromaticity x, y; none when the colour is too far from the
// locus for one to mean anything (|Duv| above 0.05) or outside 1000 to 25000 K.
std::optional<Temperature> colourTemperature(double x, double y);

ColourValues colourValues(const Xyz& xyz, const std::optional<Xyz>& white);

// CIEDE2000 from a colour to a reference colour, both seen against `white`, or without one
// against a D65 white of the reference's luminance.
double deltaE2000(const Xyz& colour, const Xyz& reference, const std::optional<Xyz>& white);

// CIELAB of a colour against a reference white, and CIEDE2000 between two CIELAB colours.
Lab labOf(const Xyz& xyz, const Xyz& white);
double deltaE2000(const Lab& colour, const Lab& reference);

// A 3x3 matrix applied to an X, Y, Z column, as a display-type correction is.
using Matrix3 = std::array<std::array<double, 3>, 3>;

inline Xyz applyMatrix(const Matrix3& m, const Xyz& v) {
  return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
          m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
          m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
}

// cd/m^2 in foot-lamberts (1 fL = 1/pi cd/ft^2).
inline double footLamberts(double candelasPerSquareMetre) {
  return candelasPerSquareMetre / 3.4262590996353905;
}

// CIE 1976 dE*ab from a colour to a reference colour, both seen against `white`: the distance
// in the L*a*b* of the same white that deltaE2000 is given.
double deltaE76(const Xyz& colour, const Xyz& reference, const Xyz& white);

}  // namespace tqcolour
