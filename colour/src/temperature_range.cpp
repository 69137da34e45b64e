// The nearest black body over a wide range of temperatures (100 K to 10^7 K, logarithmic steps
// of 1 %): far from all of them, or near one outside the colour temperature's range.
#include "tqcolour/temperature_range.h"

#include <cmath>

#include "tqcolour/cie1931.h"

namespace tqcolour {
namespace {

constexpr double kMaxDuv = 0.05;
constexpr double kMinKelvin = 1000.0;

// CIE 1960 u, v.
void uv1960(double x, double y, double& u, double& v) {
  double d = -2.0 * x + 12.0 * y + 3.0;
  u = 4.0 * x / d;
  v = 6.0 * y / d;
}

}  // namespace

NoTemperature whyNoTemperature(double x, double y) {
  double u = 0.0, v = 0.0;
  uv1960(x, y, u, v);
  double nearestKelvin = 0.0, nearest = INFINITY;
  for (double kelvin = 100.0; kelvin <= 1e7; kelvin *= 1.01) {
    Chromaticity p = planckian(kelvin);
    double pu = 0.0, pv = 0.0;
    uv1960(p.x, p.y, pu, pv);
    double distance = std::hypot(u - pu, v - pv);
    if (distance < nearest) {
      nearest = distance;
      nearestKelvin = kelvin;
    }
  }
  if (nearest > kMaxDuv) return NoTemperature::kFarFromLocus;
  return nearestKelvin < kMinKelvin ? NoTemperature::kBelowRange : NoTemperature::kAboveRange;
}

}  // namespace tqcolour
