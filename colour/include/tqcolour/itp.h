// ICtCp (ITU-R BT.2100) and the colour difference dE ITP (ITU-R BT.2124) for high dynamic range:
// both take absolute X, Y, Z in cd/m^2.
#pragma once

#include "tqcolour/colour.h"

namespace tqcolour {

struct Ictcp {
  double i = 0.0;
  double ct = 0.0;
  double cp = 0.0;
};

// Through linear BT.2020 R, G, B (D65), the LMS of BT.2100 table 6 and the PQ curve.
Ictcp ictcpOf(const Xyz& absolute);

// 720 * sqrt(dI^2 + dT^2 + dP^2) with T = Ct / 2 and P = Cp; 1 is about one just noticeable
// difference.
double deltaEItp(const Xyz& colour, const Xyz& reference);

}  // namespace tqcolour
