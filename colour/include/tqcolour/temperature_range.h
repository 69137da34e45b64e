// Why a chromaticity has no correlated colour temperature (colourTemperature() gives none).
#pragma once

namespace tqcolour {

enum class NoTemperature {
  kFarFromLocus,  // more than 0.05 from the Planckian locus in CIE 1960 u, v
  kBelowRange,    // near the locus, below 1000 K
  kAboveRange,    // near the locus, above 25000 K
};

// For a chromaticity that colourTemperature() gives no temperature for.
NoTemperature whyNoTemperature(double x, double y);

}  // namespace tqcolour
