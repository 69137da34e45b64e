// The analysis of a verification: targets, white-relative and absolute differences, the grey
// values and the statistics of a set.
#include <gtest/gtest.h>

#include <cmath>

#include "tqcolour/adaptation.h"
#include "tqcolour/analysis.h"
#include "tqcolour/itp.h"
#include "tqcolour/matrices.h"
#include "tqcolour/patch_sets.h"
#include "tqcolour/spaces.h"

namespace tqcolour {
namespace {

// Feeds the analysis with readings derived from the target itself, so the right answer is known
// beforehand. srgbTarget gives a target with a perfect measured white; the tests then change
// single fields of it, such as that white, the absolute flag or the matrix. standardXyz supplies
// what an ideal display would show for an RGB triple, the test distorts it by a known amount, and
// analysePatch or greyValues must report that amount. The closing tests check statistics, contrast
// and the matrix fit on inputs whose results can be worked out by hand.
Target srgbTarget(Eotf eotf, double luminance = 120.0) {
  const RgbSpace& s = *findSpace("srgb");
  Target t;
  t.rgbToXyz = *rgbToXyz(s.red, s.green, s.blue, s.white);
  t.white = s.white;
  t.eotf = eotf;
  t.luminance = luminance;
  t.measuredWhite = xyzOf(s.white, luminance);
  return t;
}

TEST(Analysis, AnIdealDisplayMeasuresItsTargetExactly) {
  for (Eotf eotf : {Eotf::power(2.2), Eotf::srgb(), Eotf::bt1886(), Eotf::lstar()}) {
    Target t = srgbTarget(eotf);
    for (const Patch& p : builtinSet("colorchecker").patches) {
      PatchResult r = analysePatch(t, p.rgb, standardXyz(t, p.rgb));
      EXPECT_NEAR(r.de2000, 0.0, 1e-9) << p.name;
      EXPECT_NEAR(r.dL, 0.0, 1e-9);
      EXPECT_FALSE(r.deItp.has_value());
    }
  }
  Target t = srgbTarget(Eotf::power(2.2));
  for (const Patch& p : builtinSet("greyscale:11").patches) {
    PatchResult r = analysePatch(t, p.rgb, standardXyz(t, p.rgb));
    ASSERT_TRUE(r.grey.has_value());
    int v = p.rgb[0];
    // A point gamma is the log of the relative luminance over the log of the signal: at 255 both
    // logs are 0, and at 0 they are infinite, so neither end has one.
    if (v == 0 || v == 255) {
      EXPECT_FALSE(r.grey->gamma.has_value()) << v;
    } else {
      EXPECT_NEAR(*r.grey->gamma, 2.2, 1e-12) << v;
      EXPECT_NEAR(*r.grey->targetGamma, 2.2, 1e-12) << v;
    }
    // Black under a pure power law gives no light and so no chromaticity; the optionals
    // dereferenced below would be empty.
    if (v == 0) continue;
    EXPECT_NEAR(*r.grey->duvPrime, 0.0, 1e-12);
    for (double c : *r.grey->balance) EXPECT_NEAR(c, 100.0, 1e-9);
    EXPECT_NEAR(*r.grey->cct, 6504.0, 3.0);  // D65's correlated colour temperature
  }
}

// A display whose white is D50 but otherwise follows sRGB: white-relative, every colour matches
// once adapted; absolute, every colour is off and the white's error is that of D50 to D65.
TEST(Analysis, WhiteRelativeComparisonForgivesTheWhiteAbsoluteDoesNot) {
  Target t = srgbTarget(Eotf::srgb(), 100.0);
  Xyz d50 = xyzOf(kD50, 100.0);
  // Both whites are taken at luminance 1, so the matrix moves the chromaticity of white and leaves
  // its luminance alone.
  Matrix3 toD50 = bradfordAdaptation(xyzOf(t.white, 1.0), xyzOf(kD50, 1.0));
  t.measuredWhite = d50;
  // Copied after measuredWhite is set, so that the two targets differ in nothing but the flag.
  Target absolute = t;
  absolute.absolute = true;
  for (const Patch& p : builtinSet("colorchecker").patches) {
    Xyz measured = applyMatrix(toD50, standardXyz(t, p.rgb));
    EXPECT_NEAR(analysePatch(t, p.rgb, measured).de2000, 0.0, 1e-9) << p.name;
    EXPECT_GT(analysePatch(absolute, p.rgb, measured).de2000, 1.0) << p.name;
  }
  EXPECT_GT(whiteDeltaE(t), 5.0);
  EXPECT_NEAR(whiteDeltaE(srgbTarget(Eotf::srgb())), 0.0, 1e-9);
  // t is not absolute, yet the balance, the distance and the colour temperature of a grey still
  // show the D50 white: the grey values are held against D65 in either mode.
  PatchResult grey =
      analysePatch(t, {128, 128, 128}, applyMatrix(toD50, standardXyz(t, {128, 128, 128})));
  EXPECT_LT((*grey.grey->balance)[2], 90.0) << "a warm grey is short of blue against D65";
  EXPECT_GT(*grey.grey->duvPrime, 0.01);
  EXPECT_NEAR(*grey.grey->cct, 5003.0, 5.0);
}

TEST(Analysis, LightnessChromaAndHueDifferencesHaveTheirSigns) {
  Target t = srgbTarget(Eotf::srgb());
  std::array<int, 3> red{200, 40, 40};
  Xyz target = standardXyz(t, red);
  // One factor on X, Y and Z keeps the chromaticity and raises only the light.
  PatchResult brighter = analysePatch(t, red, {target.x * 1.1, target.y * 1.1, target.z * 1.1});
  EXPECT_GT(brighter.dL, 0.0);
  Lab lab = labOf(target, labWhite(t));
  double c = std::hypot(lab.a, lab.b), h = std::atan2(lab.b, lab.a);
  struct Case {
    double dc, dh, sl, sc, sh;  // chroma and hue (radians) changes; the signs expected
  };
  for (Case k : {Case{5.0, 0.0, 0, 1, 0},
                 {-5.0, 0.0, 0, -1, 0},
                 {0.0, 0.1, 0, 0, 1},
                 {0.0, -0.1, 0, 0, -1}}) {
    // Moves the target in polar form at constant lightness: the chroma is the radius, the hue the
    // angle.
    Lab m{lab.l, (c + k.dc) * std::cos(h + k.dh), (c + k.dc) * std::sin(h + k.dh)};
    // Back to X, Y, Z against the same white.
    Xyz w = labWhite(t);
    auto finv = [](double f) {
      // The inverse of the Lab function, a cube above 6/29 and a line below; both give 216/24389
      // at the joint.
      return f > 6.0 / 29.0 ? f * f * f : 3 * 36.0 / 841.0 * (f - 4.0 / 29.0);
    };
    double fy = (m.l + 16.0) / 116.0;
    Xyz xyz{w.x * finv(fy + m.a / 500.0), w.y * finv(fy), w.z * finv(fy - m.b / 200.0)};
    PatchResult r = analysePatch(t, red, xyz);
    EXPECT_NEAR(r.dL, 0.0, 1e-6);
    if (k.sc != 0) {
      EXPECT_NEAR(r.dC, k.dc, 1e-6);
    }
    if (k.sh != 0) {
      // The hue difference is a chord, not an arc: at equal chroma c, a turn of 0.1 rad gives 2c
      // sin(0.05), about 0.09996c.
      EXPECT_NEAR(r.dH, 2.0 * c * std::sin(k.dh / 2.0), 1e-6);
      EXPECT_NEAR(r.dC, 0.0, 1e-6);
    }
    EXPECT_GT(r.de2000, 0.5);
  }
}

TEST(Analysis, PqTargetIsAbsoluteAndUsesDeltaEItp) {
  Target t = srgbTarget(Eotf::pq(), 1000.0);
  const RgbSpace& s = *findSpace("rec2020");
  t.rgbToXyz = *rgbToXyz(s.red, s.green, s.blue, s.white);
  std::array<int, 3> grey{128, 128, 128};
  Xyz target = standardXyz(t, grey);
  // Equal channels add up to the luminance of one PQ signal, so the 1000 cd/m^2 set above does not
  // enter.
  EXPECT_NEAR(target.y, pqToLuminance(128 / 255.0), 1e-9) << "whatever the white's luminance";
  PatchResult r = analysePatch(t, grey, {target.x * 1.05, target.y * 1.05, target.z * 1.05});
  ASSERT_TRUE(r.deItp.has_value());
  EXPECT_NEAR(*r.deItp, deltaEItp({target.x * 1.05, target.y * 1.05, target.z * 1.05}, target),
              1e-12);
  EXPECT_EQ(r.de(), *r.deItp);
}

TEST(Analysis, AGreyWithoutLightHasAGammaButNoColour) {
  Target t = srgbTarget(Eotf::power(2.2), 100.0);
  GreyValues dark = greyValues(t, 1, xyzOf(kD65Standard, 0.005));  // 5e-5 of white
  EXPECT_TRUE(dark.gamma.has_value());
  EXPECT_FALSE(dark.cct || dark.duvPrime || dark.balance);
  // This is 2e-4 of white, so the limit below which a grey loses its colour lies between 5e-5 and
  // 2e-4.
  GreyValues lit = greyValues(t, 3, xyzOf(kD65Standard, 0.02));
  EXPECT_TRUE(lit.cct && lit.duvPrime && lit.balance);
  EXPECT_FALSE(greyValues(t, 0, {-1e-4, -1e-4, 2e-4}).balance.has_value()) << "noise below 0";
}

TEST(Analysis, StatisticsAndContrast) {
  std::vector<double> v;
  // Filled from the largest down, so that a percentile taken without sorting would be wrong.
  for (int i = 20; i >= 1; --i) v.push_back(i);
  Stats s = statsOf(v);
  EXPECT_EQ(s.count, 20u);
  EXPECT_DOUBLE_EQ(s.average, 10.5);
  // The position is 0.95 * 19 = 18.05 counted from 0: 19 plus 0.05 of the step to 20.
  EXPECT_DOUBLE_EQ(s.p95, 19.05);  // between the 19th and 20th of 20
  EXPECT_DOUBLE_EQ(s.max, 20.0);
  EXPECT_DOUBLE_EQ(s.min, 1.0);
  EXPECT_DOUBLE_EQ(statsOf({3.0}).p95, 3.0);
  EXPECT_EQ(statsOf({}).count, 0u);
  EXPECT_DOUBLE_EQ(*contrastRatio({0, 200.0, 0}, {0, 0.2, 0}), 1000.0);
  EXPECT_FALSE(contrastRatio({0, 200.0, 0}, {0, 0.0, 0}).has_value());
}

// A display-type correction is the matrix that takes one instrument's readings to another's.
TEST(Matrices, LeastSquaresRecoversAKnownCorrection) {
  const Matrix3 truth{{{1.02, 0.01, -0.03}, {0.004, 0.98, 0.02}, {-0.002, 0.003, 1.05}}};
  std::vector<Xyz> from, to;
  for (const Patch& p : builtinSet("colorchecker").patches) {
    // Different gains and offsets per channel keep the readings spread over three dimensions,
    // which the fit needs to have one solution.
    Xyz v{p.rgb[0] * 0.3 + 1.0, p.rgb[1] * 0.4 + 2.0, p.rgb[2] * 0.35 + 0.5};
    from.push_back(v);
    to.push_back(applyMatrix(truth, v));
  }
  Matrix3 m = *leastSquaresMatrix(from, to);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m[r][c], truth[r][c], 1e-9);
  }
  EXPECT_FALSE(leastSquaresMatrix(from, {}).has_value());
  std::vector<Xyz> greys{{1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}};
  EXPECT_FALSE(leastSquaresMatrix(greys, greys).has_value()) << "greys span one dimension";
}

}  // namespace
}  // namespace tqcolour
