// The CIE daylight locus, from CIE 15:2004 "Colorimetry", 3rd edition, equations 3.3 and 3.4
// (also in Wyszecki and Stiles, "Color Science", 2nd edition, 1982, section 3.3.4): x as a cubic
// in 1/T on two ranges, then y from x. The temperature is taken as given, on today's c2
// (1.4388e-2 m K, as the correlated colour temperature uses), so D65 is about 6504 K.
#include "tqcolour/daylight.h"

namespace tqcolour {

std::optional<Chromaticity> daylight(double kelvin) {
  if (!(kelvin >= kDaylightLowestKelvin && kelvin <= kDaylightHighestKelvin)) return std::nullopt;
  double t = 1.0 / kelvin;
  double x = kelvin <= 7000.0 ? ((-4.6070e9 * t + 2.9678e6) * t + 0.09911e3) * t + 0.244063
                              : ((-2.0064e9 * t + 1.9018e6) * t + 0.24748e3) * t + 0.237040;
  return Chromaticity{x, -3.000 * x * x + 2.870 * x - 0.275};
}

}  // namespace tqcolour
