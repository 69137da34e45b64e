// The CIE 1931 2-degree observer against the table colord-data publishes, and the chromaticities
// made from it against the CIE's published ones.
#include <gtest/gtest.h>

#include "reference_locus.h"
#include "tqcolour/cie1931.h"

namespace {

TEST(Cie1931, IsThePublishedTable) {
  ASSERT_EQ(tqcolour::kCie1931.size(), colour_test::kBands);
  for (std::size_t i = 0; i < colour_test::kBands; ++i) {
    const tqcolour::ColourMatching& m = tqcolour::kCie1931[i];
    SCOPED_TRACE(m.nm);
    EXPECT_EQ(m.nm, colour_test::kFirstNm + 5 * static_cast<int>(i));
    EXPECT_EQ(m.xBar, kPublished_xBar[i]);
    EXPECT_EQ(m.yBar, kPublished_yBar[i]);
    EXPECT_EQ(m.zBar, kPublished_zBar[i]);
  }
}

// The spectral locus at the wavelengths CIE 015 tabulates, to its five decimals.
TEST(Cie1931, SpectralLocusHasThePublishedChromaticities) {
  struct Point {
    int nm;
    double x, y;
  };
  for (Point p :
       {Point{380, 0.17411, 0.00496}, Point{450, 0.15664, 0.01771}, Point{500, 0.00817, 0.53842},
        Point{520, 0.07430, 0.83380}, Point{600, 0.62704, 0.37249}, Point{700, 0.73469, 0.26531}}) {
    SCOPED_TRACE(p.nm);
    tqcolour::Chromaticity c = tqcolour::spectralLocus(p.nm);
    EXPECT_NEAR(c.x, p.x, 1e-5);
    EXPECT_NEAR(c.y, p.y, 1e-5);
  }
}

// Illuminant A is a Planckian radiator at 2856 K (c2 = 1.4388e-2 m K): x 0.44757, y 0.40745. The
// locus drawn and used for named temperatures is the one the colour temperature is measured
// from, to the last digits.
TEST(Cie1931, PlanckianLocusIsTheOneOfTheColourTemperature) {
  tqcolour::Chromaticity a = tqcolour::planckian(2856.0);
  EXPECT_NEAR(a.x, 0.44757, 5e-5);
  EXPECT_NEAR(a.y, 0.40745, 5e-5);
  for (double kelvin : {1000.0, 2856.0, 6504.0, 25000.0}) {
    SCOPED_TRACE(kelvin);
    tqcolour::Chromaticity c = tqcolour::planckian(kelvin);
    colour_test::Uv expected = colour_test::planckianUv(kelvin);
    colour_test::Uv got = colour_test::uvOfXy(c.x, c.y);
    EXPECT_NEAR(got.u, expected.u, 1e-12);
    EXPECT_NEAR(got.v, expected.v, 1e-12);
  }
}

// CIE 1976 u', v' of D65: 0.1978, 0.4683.
TEST(Cie1931, UvPrimeOfD65) {
  tqcolour::Chromaticity uv = tqcolour::uvPrime(tqcolour::kD65);
  EXPECT_NEAR(uv.x, 0.1978, 5e-5);
  EXPECT_NEAR(uv.y, 0.4683, 5e-5);
}

}  // namespace
