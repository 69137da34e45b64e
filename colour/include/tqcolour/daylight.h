// The CIE daylight locus: the chromaticity of the CIE D illuminants by correlated colour
// temperature, the white a display's colour temperature means (D65 lies on it, not on the
// Planckian locus).
#pragma once

#include <optional>

#include "tqcolour/cie1931.h"

namespace tqcolour {

constexpr double kDaylightLowestKelvin = 4000.0;
constexpr double kDaylightHighestKelvin = 25000.0;

// CIE 1931 x, y of CIE daylight at `kelvin`; none outside 4000 to 25000 K, where the locus is
// not defined.
std::optional<Chromaticity> daylight(double kelvin);

}  // namespace tqcolour
