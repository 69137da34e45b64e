// Correlated colour temperature and Duv against a Planckian locus these tests compute from the
// published CIE table: points put at a known distance along the locus's normal, on both sides of
// the switch between the triangular solution (|Duv| below 0.002) and the parabolic one, at the
// limit of 0.05 and at the ends of the range, then the CIE's own illuminants.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "reference_locus.h"
#include "tqcolour/colour.h"

namespace {

using colour_test::offLocus;
using colour_test::Uv;

std::optional<tqcolour::Temperature> solve(const Uv& p) {
  double x, y;
  colour_test::xyOfUv(p, x, y);
  return tqcolour::colourTemperature(x, y);
}

struct Point {
  double kelvin;
  double duv;
};

std::string name(const testing::TestParamInfo<Point>& info) {
  std::string text = std::to_string(static_cast<int>(info.param.kelvin)) + "K_duv_" +
                     (info.param.duv < 0 ? "minus_" : "plus_") +
                     std::to_string(static_cast<int>(std::lround(std::abs(info.param.duv) * 1e7)));
  return text;
}

// Points the solver must place where they were put: every temperature of the range's span, each
// at offsets that land in the triangular solution (0, within a step of the finest table, 0.001,
// 0.0019), just past the switch into
// the parabolic one (0.0021) and near the limit (0.049), on both sides of the locus. Off the
// locus the triangular solution's temperature strays by up to 4e-5 Duv of itself, which is why
// the parabolic one takes over beyond 0.002: there it is within 2e-8.
class OnTheLocusNormal : public testing::TestWithParam<Point> {};

TEST_P(OnTheLocusNormal, GivesTheTemperatureAndDuvItWasPutAt) {
  Point p = GetParam();
  std::optional<tqcolour::Temperature> t = solve(offLocus(p.kelvin, p.duv));
  ASSERT_TRUE(t.has_value());
  double tolerance = std::abs(p.duv) < 0.002 ? 1.5e-7 : 2e-8;
  EXPECT_NEAR(t->kelvin, p.kelvin, p.kelvin * tolerance);
  EXPECT_NEAR(t->duv, p.duv, 1e-7);
}

std::vector<Point> normalPoints() {
  std::vector<Point> points;
  for (double kelvin : {1000.0, 1500.0, 2856.0, 4000.0, 6504.0, 10000.0, 17000.0, 25000.0}) {
    for (double duv :
         {0.0, 5e-7, -5e-7, 0.001, -0.001, 0.0019, -0.0019, 0.0021, -0.0021, 0.049, -0.049})
      points.push_back({kelvin, duv});
  }
  return points;
}

INSTANTIATE_TEST_SUITE_P(Range, OnTheLocusNormal, testing::ValuesIn(normalPoints()), name);

// Beyond |Duv| 0.05 or outside 1000 to 25000 K no temperature is reported.
class OutsideTheRange : public testing::TestWithParam<Point> {};

TEST_P(OutsideTheRange, GivesNone) {
  Point p = GetParam();
  std::optional<tqcolour::Temperature> t = solve(offLocus(p.kelvin, p.duv));
  EXPECT_FALSE(t.has_value()) << t->kelvin << " K, Duv " << t->duv;
}

INSTANTIATE_TEST_SUITE_P(Range, OutsideTheRange,
                         testing::Values(Point{2856.0, 0.051}, Point{2856.0, -0.051},
                                         Point{6504.0, 0.051}, Point{6504.0, -0.051},
                                         Point{1000.0, 0.051}, Point{25000.0, -0.051},
                                         Point{990.0, 0.0}, Point{995.0, 0.001},
                                         Point{25100.0, 0.0}, Point{25200.0, -0.001}),
                         name);

// The CIE's illuminants at the chromaticities CIE 015 gives them, with the correlated colour
// temperatures it gives them (the D series' to the kelvin its x, y carry); D65's Duv of +0.0032
// is the figure Ohno's paper quotes, and Illuminant A is a Planckian radiator.
struct Illuminant {
  const char* name;
  double x, y;
  double kelvin, kelvinTolerance;
  std::optional<double> duv;  // where it is published
};

class CieIlluminant : public testing::TestWithParam<Illuminant> {};

TEST_P(CieIlluminant, HasItsPublishedTemperature) {
  const Illuminant& i = GetParam();
  std::optional<tqcolour::Temperature> t = tqcolour::colourTemperature(i.x, i.y);
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(t->kelvin, i.kelvin, i.kelvinTolerance);
  if (i.duv) {
    EXPECT_NEAR(t->duv, *i.duv, 0.00005);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cie015, CieIlluminant,
    testing::Values(Illuminant{"A", 0.44757, 0.40745, 2856.0, 1.0, 0.0},
                    Illuminant{"D50", 0.34567, 0.35850, 5003.0, 3.0, std::nullopt},
                    Illuminant{"D55", 0.33242, 0.34743, 5503.0, 3.0, std::nullopt},
                    Illuminant{"D65", 0.31271, 0.32902, 6504.0, 3.0, 0.0032},
                    Illuminant{"D75", 0.29902, 0.31485, 7504.0, 3.0, std::nullopt}),
    [](const testing::TestParamInfo<Illuminant>& info) { return std::string(info.param.name); });

// No temperature for what has no chromaticity on the diagram's near side.
TEST(ColourTemperature, GivesNoneForPointsFarFromTheLocus) {
  EXPECT_FALSE(tqcolour::colourTemperature(0.64, 0.33).has_value());  // a red primary
  EXPECT_FALSE(tqcolour::colourTemperature(0.15, 0.06).has_value());  // a blue primary
  EXPECT_FALSE(tqcolour::colourTemperature(0.0, -0.25).has_value());  // no u, v at all
}

}  // namespace
