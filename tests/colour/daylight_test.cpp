// The CIE daylight locus against the chromaticities CIE 15:2004 tabulates for its D illuminants
// (D50, D55, D65, D75 at 5003, 5503, 6504 and 7504 K), and its bounds.
#include <gtest/gtest.h>

#include "tqcolour/daylight.h"

namespace {

struct Illuminant {
  const char* name;
  double kelvin, x, y;
};

TEST(DaylightLocus, GivesTheCieIlluminants) {
  for (const Illuminant& d :
       {Illuminant{"D50", 5003.0, 0.3457, 0.3585}, Illuminant{"D55", 5503.0, 0.3324, 0.3474},
        Illuminant{"D65", 6504.0, 0.3127, 0.3290}, Illuminant{"D75", 7504.0, 0.2990, 0.3149}}) {
    std::optional<tqcolour::Chromaticity> c = tqcolour::daylight(d.kelvin);
    ASSERT_TRUE(c.has_value()) << d.name;
    EXPECT_NEAR(c->x, d.x, 6e-5) << d.name;
    // The tables integrate the illuminants' spectra; the locus agrees with them to 2e-4 in y.
    EXPECT_NEAR(c->y, d.y, 2e-4) << d.name;
  }
}

TEST(DaylightLocus, IsDefinedFrom4000To25000KelvinAndJoinsAt7000) {
  EXPECT_FALSE(tqcolour::daylight(3999.0).has_value());
  EXPECT_FALSE(tqcolour::daylight(25001.0).has_value());
  EXPECT_TRUE(tqcolour::daylight(4000.0).has_value());
  EXPECT_TRUE(tqcolour::daylight(25000.0).has_value());
  // The two cubics meet at 7000 K to within the tables' rounding.
  EXPECT_NEAR(tqcolour::daylight(7000.0)->x, tqcolour::daylight(7000.001)->x, 2e-5);
}

}  // namespace
