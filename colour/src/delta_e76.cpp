// CIE 1976 dE*ab: the Euclidean distance of two colours in the L*a*b* of one white.
#include <cmath>

#include "tqcolour/colour.h"

namespace tqcolour {

double deltaE76(const Xyz& colour, const Xyz& reference, const Xyz& white) {
  Lab a = *colourValues(colour, white).lab;
  Lab b = *colourValues(reference, white).lab;
  return std::sqrt((a.l - b.l) * (a.l - b.l) + (a.a - b.a) * (a.a - b.a) +
                   (a.b - b.b) * (a.b - b.b));
}

}  // namespace tqcolour
