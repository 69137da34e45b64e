// 3x3 matrices over X, Y, Z and linear RGB columns: products, inverses and the matrix of an RGB
// colour space from its primaries and white.
#pragma once

#include <optional>
#include <vector>

#include "tqcolour/cie1931.h"
#include "tqcolour/colour.h"

namespace tqcolour {

Matrix3 multiply(const Matrix3& a, const Matrix3& b);
// None for a singular matrix (three primaries on one line, for instance).
std::optional<Matrix3> inverse(const Matrix3& m);

// X, Y, Z of chromaticity x, y at luminance Y.
Xyz xyzOf(const Chromaticity& xy, double luminance);
// The chromaticity of X, Y, Z; none for no light.
std::optional<Chromaticity> chromaticityOf(const Xyz& v);

// Linear R, G, B (1, 1, 1 the white) to X, Y, Z with the white's Y at 1, the way SMPTE RP 177
// derives it: each primary's column scaled so that the three add up to the white. None when the
// primaries do not span a plane that holds the white.
std::optional<Matrix3> rgbToXyz(const Chromaticity& red, const Chromaticity& green,
                                const Chromaticity& blue, const Chromaticity& white);

// The matrix M that takes each `from[i]` closest to `to[i]` (M from = to in least squares, as a
// display-type correction is fitted); none for fewer than three pairs or pairs that do not span
// three dimensions.
std::optional<Matrix3> leastSquaresMatrix(const std::vector<Xyz>& from, const std::vector<Xyz>& to);

}  // namespace tqcolour
