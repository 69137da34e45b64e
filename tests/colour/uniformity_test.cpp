// The uniformity criteria's data file and an area against the centre: the luminance deviation
// and CIEDE2000 with the centre as CIELAB's white, against the formulas worked by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "tqcolour/uniformity.h"

namespace {

TEST(UniformityTest, TheCriteriaAreTheFilesWithTheirSources) {
  const std::vector<tqcolour::UniformityCriterion>& c = tqcolour::uniformityCriteria();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].quantity, "luminance");
  EXPECT_EQ(c[0].limit, 10.0);
  EXPECT_EQ(c[1].quantity, "de2000");
  EXPECT_EQ(c[1].limit, 4.0);
  for (const tqcolour::UniformityCriterion& one : c) {
    EXPECT_NE(one.source.find("ISO 12646:2015"), std::string::npos) << one.source;
    EXPECT_NE(one.source.find("as commonly cited"), std::string::npos) << one.source;
  }
}

TEST(UniformityTest, AnAreaAgainstTheCentre) {
  const tqcolour::Xyz centre{95.047, 100.0, 108.883};
  tqcolour::AreaDeviation same = tqcolour::areaDeviation(centre, centre);
  EXPECT_NEAR(same.luminancePercent, 0.0, 1e-12);
  EXPECT_NEAR(same.de2000, 0.0, 1e-9);
  // The centre's colour at 90 % of its light: only lightness differs, by CIEDE2000's S_L.
  tqcolour::AreaDeviation dimmer =
      tqcolour::areaDeviation(centre, {0.9 * centre.x, 0.9 * centre.y, 0.9 * centre.z});
  EXPECT_NEAR(dimmer.luminancePercent, -10.0, 1e-9);
  double l = 116.0 * std::cbrt(0.9) - 16.0, mean = (100.0 + l) / 2.0;
  double sl = 1.0 + 0.015 * (mean - 50) * (mean - 50) / std::sqrt(20 + (mean - 50) * (mean - 50));
  EXPECT_NEAR(dimmer.de2000, (100.0 - l) / sl, 1e-6);
  // Brighter counts as far as darker does; a dark centre gives nothing to compare with.
  EXPECT_NEAR(
      tqcolour::areaDeviation(centre, {95.047 * 1.1, 110.0, 108.883 * 1.1}).luminancePercent, 10.0,
      1e-9);
  tqcolour::AreaDeviation dark = tqcolour::areaDeviation({0, 0, 0}, centre);
  EXPECT_EQ(dark.luminancePercent, 0.0);
  EXPECT_EQ(dark.de2000, 0.0);
}

}  // namespace
