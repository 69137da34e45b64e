// The colour spaces' matrices and the tone curves against the values their standards print.
#include <gtest/gtest.h>

#include <cmath>

#include "tqcolour/eotf.h"
#include "tqcolour/matrices.h"
#include "tqcolour/spaces.h"

namespace tqcolour {
namespace {

// Compares the RGB to XYZ matrices and the transfer curves with printed figures, and checks
// properties that hold whatever the figures. The matrix tests go through matrixOf, which looks a
// space up by name and builds its matrix from the primaries and the white, so they cover the
// stored chromaticities and the derivation together. The curve tests look at end points, at the
// joins between segments and at round trips, both through the direct functions and through
// eotfLuminance, which takes signal, white and black luminance.
Matrix3 matrixOf(const std::string& name) {
  const RgbSpace* s = findSpace(name);
  EXPECT_NE(s, nullptr) << name;
  return *rgbToXyz(s->red, s->green, s->blue, s->white);
}

TEST(Spaces, SrgbMatrixIsTheOneIec61966PrintsToFourDecimals) {
  const Matrix3 printed{
      {{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}}};
  Matrix3 m = matrixOf("srgb");
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m[r][c], printed[r][c], 1e-4) << r << "," << c;
  }
}

// The luminance row (Y of each primary) as each standard or its maker states it.
TEST(Spaces, LuminanceCoefficientsAreTheStandardsOwn) {
  // The tolerance belongs to the case because the sources print different numbers of decimals:
  // five for Adobe RGB, four for the others.
  struct Case {
    const char* space;
    std::array<double, 3> y;
    double tolerance;
  };
  const Case cases[] = {
      {"rec709", {0.2126, 0.7152, 0.0722}, 1e-4},        // BT.709-6 item 3.2
      {"rec2020", {0.2627, 0.6780, 0.0593}, 1e-4},       // BT.2020-2 table 4
      {"adobe-rgb", {0.29734, 0.62736, 0.07529}, 1e-5},  // Adobe RGB (1998) 4.3.1
      {"display-p3", {0.2290, 0.6917, 0.0793}, 1e-4},
      {"dci-p3", {0.2095, 0.7216, 0.0689}, 1e-4},  // SMPTE RP 431-2 annex
  };
  for (const Case& c : cases) {
    Matrix3 m = matrixOf(c.space);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(m[1][i], c.y[i], c.tolerance) << c.space << " " << i;
    // Full drive on all channels must give the white at Y = 1, so the row sums to 1 whatever the
    // primaries, far more tightly than the rounded coefficients can show.
    EXPECT_NEAR(m[1][0] + m[1][1] + m[1][2], 1.0, 1e-12) << c.space;
  }
}

TEST(Spaces, EverySpaceNamesItsSourceAndItsWhiteMapsToOneOneOne) {
  for (const RgbSpace& s : rgbSpaces()) {
    EXPECT_FALSE(s.source.empty()) << s.name;
    Matrix3 inv = *inverse(matrixOf(s.name));
    // This is the condition that fixes the scale of each primary: the white at Y = 1 has to come
    // back as equal, full channels.
    Xyz rgb = applyMatrix(inv, xyzOf(s.white, 1.0));
    EXPECT_NEAR(rgb.x, 1.0, 1e-12);
    EXPECT_NEAR(rgb.y, 1.0, 1e-12);
    EXPECT_NEAR(rgb.z, 1.0, 1e-12);
  }
  EXPECT_EQ(findSpace("native"), nullptr);
  // All three points have y = 0.33, so the matrix of primaries is singular and no scaling can
  // reach the white.
  EXPECT_FALSE(rgbToXyz({0.64, 0.33}, {0.32, 0.33}, {0.0, 0.33}, kD65Standard).has_value())
      << "three primaries on one line span no gamut";
}

TEST(Eotf, SrgbCurveMeetsAtItsBreakAndGivesItsKnownValues) {
  // The linear segment ends here: 0.04045 / 12.92 is 0.0031308.
  EXPECT_NEAR(srgbToLinear(0.04045), 0.0031308, 1e-7);
  EXPECT_NEAR(srgbFromLinear(0.0031308), 0.04045, 1e-6);
  EXPECT_NEAR(srgbToLinear(0.5), 0.2140411, 1e-7);
  EXPECT_DOUBLE_EQ(srgbToLinear(1.0), 1.0);
  // 0.0 and 0.01 lie on the linear segment and the rest on the power segment, so both branches are
  // inverted.
  for (double v : {0.0, 0.01, 0.2, 0.5, 0.9, 1.0})
    EXPECT_NEAR(srgbFromLinear(srgbToLinear(v)), v, 1e-12);
}

TEST(Eotf, Bt1886EndsAtTheDisplaysBlackAndWhite) {
  for (auto [lw, lb] : {std::pair{100.0, 0.1}, {300.0, 0.05}, {48.0, 0.01}}) {
    EXPECT_NEAR(bt1886(0.0, lw, lb), lb, 1e-9 * lw);
    EXPECT_NEAR(bt1886(1.0, lw, lb), lw, 1e-9 * lw);
    // For white 100 and black 0.1 the curve gives about 21.6 at half signal, against 18.9 for the
    // plain 2.4 power.
    EXPECT_GT(bt1886(0.5, lw, lb), lw * std::pow(0.5, 2.4)) << "the black lifts the curve";
  }
  // With no black it is the 2.4 power.
  EXPECT_NEAR(bt1886(0.5, 100.0, 0.0), 100.0 * std::pow(0.5, 2.4), 1e-12);
  EXPECT_NEAR(eotfLuminance(Eotf::bt1886(), 0.0, 120.0, 0.2), 0.2, 1e-9);
}

TEST(Eotf, PqReferencePoints) {
  // SMPTE ST 2084: 100 cd/m^2 at 0.5081, 1000 at 0.7518, 10000 at 1; BT.2408's 203 at 58 %.
  struct Case {
    double luminance, signal;
  };
  for (Case c : {Case{100.0, 0.50808}, {1000.0, 0.75183}, {10000.0, 1.0}, {203.0, 0.58069}}) {
    EXPECT_NEAR(pqFromLuminance(c.luminance), c.signal, 5e-5) << c.luminance;
    // The tolerance is relative: PQ is close to logarithmic here, so the rounding of the signal
    // costs an error in proportion to the luminance.
    EXPECT_NEAR(pqToLuminance(c.signal), c.luminance, c.luminance * 5e-4) << c.luminance;
  }
  EXPECT_EQ(pqToLuminance(0.0), 0.0);
  // The white of 100 passed in must not scale or clip the result, since a PQ signal stands for a
  // luminance in itself.
  EXPECT_NEAR(eotfLuminance(Eotf::pq(), 0.75183, 100.0, 0.0), 1000.0, 0.5) << "absolute";
}

TEST(Eotf, LstarCurveGivesMidGreyAtLStarFifty) {
  EXPECT_NEAR(lstarToLinear(0.5), 0.184187, 1e-6);   // L* 50 is Y 18.42 %
  // Both pieces agree at L* 8: ((8 + 16) / 116)^3 and 8 / 903.3 are each 0.008856. The next check
  // steps just past the join to catch a jump.
  EXPECT_NEAR(lstarToLinear(0.08), 0.008856, 1e-6);  // where the cube root meets the line
  EXPECT_NEAR(lstarToLinear(0.08 + 1e-9), lstarToLinear(0.08), 1e-8);
  EXPECT_DOUBLE_EQ(lstarToLinear(1.0), 1.0);
}

TEST(Eotf, NamesRoundTripAndOthersAreRefused) {
  for (const char* name : {"2.2", "2.4", "srgb", "bt1886", "lstar", "pq", "2.6"}) {
    std::optional<Eotf> e = eotfByName(name);
    ASSERT_TRUE(e.has_value()) << name;
    EXPECT_EQ(eotfName(*e), name);
  }
  // "0.5" and "5" are proper numbers but not accepted as exponents; "nan" and "inf" matter because
  // common number parsers take them.
  for (const char* bad : {"", "0.5", "gamma", "2.2x", "5", "nan", "inf"}) {
    EXPECT_FALSE(eotfByName(bad).has_value()) << bad;
  }
  // A plain power curve leaves the black of 1.0 out: the result is 200 * 0.5^2.2, about 43.5, with
  // nothing added.
  EXPECT_DOUBLE_EQ(eotfLuminance(Eotf::power(2.2), 0.5, 200.0, 1.0), 200.0 * std::pow(0.5, 2.2));
}

}  // namespace
}  // namespace tqcolour
