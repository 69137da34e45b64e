// A display's uniformity: each area of the screen against the centre, in luminance and in colour,
// and the usual limits of both (colour/criteria/uniformity.csv, each with its source).
#pragma once

#include <string>
#include <vector>

#include "tqcolour/colour.h"

namespace tqcolour {

struct UniformityCriterion {
  std::string quantity;  // "luminance" (percent of the centre's Y) or "de2000"
  double limit = 0.0;    // the largest value that passes
  std::string source;
};

// The criteria of colour/criteria/uniformity.csv, in its order.
const std::vector<UniformityCriterion>& uniformityCriteria();

// An area against the centre: its luminance's deviation from the centre's in percent (signed:
// below 0 darker), and CIEDE2000 in CIELAB with the centre's X, Y, Z as the white. None of it
// means anything for a centre without light: then both are 0 for a dark area too.
struct AreaDeviation {
  double luminancePercent = 0.0;
  double de2000 = 0.0;
};
AreaDeviation areaDeviation(const Xyz& centre, const Xyz& area);

}  // namespace tqcolour
