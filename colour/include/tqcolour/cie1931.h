// Chromaticity from the CIE 1931 2-degree observer: the spectral locus, the Planckian locus and
// the CIE 1976 u', v' coordinates.
#pragma once

#include <array>

#include "tqcolour/colour.h"

namespace tqcolour {

struct ColourMatching {
  int nm;
  double xBar, yBar, zBar;
};

// 360 to 830 nm in 5 nm steps.
extern const std::array<ColourMatching, 95> kCie1931;

struct Chromaticity {
  double x = 0.0;
  double y = 0.0;
};

// The second radiation constant c2 in m K, as CIE 015 uses it for the Planckian radiator.
constexpr double kSecondRadiationConstant = 1.4388e-2;

// The spectral locus at a wavelength of the table (a multiple of 5 from 360 to 830).
Chromaticity spectralLocus(int nm);
// X, Y, Z of a black body at `kelvin`, integrated over the table, up to a constant factor.
Xyz planckianXyz(double kelvin);
// The chromaticity of a black body at `kelvin`.
Chromaticity planckian(double kelvin);
// CIE 1976 u', v' of an x, y.
Chromaticity uvPrime(const Chromaticity& xy);

constexpr Chromaticity kD65{0.31271, 0.32902};
constexpr Chromaticity kD50{0.34567, 0.35850};

}  // namespace tqcolour
