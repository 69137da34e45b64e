// Colour differences and adaptation against published values: Sharma, Wu and Dalal's CIEDE2000
// test data (Color Res. Appl. 30:1, 2005, table 1), Bradford's adaptation matrix as Lindbloom
// tabulates it, and ICtCp's achromatic axis.
#include <gtest/gtest.h>

#include <cmath>

#include "tqcolour/adaptation.h"
#include "tqcolour/colour.h"
#include "tqcolour/eotf.h"
#include "tqcolour/itp.h"
#include "tqcolour/matrices.h"

namespace tqcolour {
namespace {

// Holds the CIEDE2000, Bradford and ICtCp code to published numbers and to properties that follow
// from the formulas. The Sharma pairs go into deltaE2000 directly as L*a*b* values, so a failure
// there lies in the difference formula and not in a conversion from X, Y, Z. The adaptation tests
// first compare a matrix entry by entry, then check that it carries white to white and can be
// undone. The ICtCp test uses greys, where the colour axes vanish and only the PQ signal is left
// to compare.
struct SharmaPair {
  Lab first, second;
  double de;
};

// Keep the order of the rows, since a failure is reported by its position. Several rows sit on
// either side of a branch: in rows 9 to 12 only the last b* moves, from 0.0009 to 0.0012, yet the
// result jumps from 7.1792 to 7.2195 as the hue difference crosses 180 degrees and the mean hue
// flips to the other side. Rows 7 and 8 include a neutral colour, which has no hue.
const SharmaPair kSharma[] = {
    {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
    {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
    {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
    {{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -1.1848, -84.8006}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -0.9009, -85.5211}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
    {{50.0000, -1.0000, 2.0000}, {50.0000, 0.0000, 0.0000}, 2.3669},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0010}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0012}, 7.2195},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0010, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
    {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
    {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
    {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
    {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.1736, 0.5854}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2972, 0.0000}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 1.8634, 0.5757}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2592, 0.3350}, 1.0000},
    {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
    {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
    {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
    {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
    {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
    {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
    {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
    {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
    {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
    {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
};

// The tolerance of 5e-5 is half a unit of the fourth decimal, the last one the table gives.
TEST(DeltaE2000, SharmasThirtyFourPairs) {
  int n = 1;
  for (const SharmaPair& p : kSharma) {
    EXPECT_NEAR(deltaE2000(p.first, p.second), p.de, 5e-5) << "pair " << n;
    // The formula is symmetric, so swapping the colours must give the same figure; a wrong sign or
    // hue wrap on one side shows here.
    EXPECT_NEAR(deltaE2000(p.second, p.first), p.de, 5e-5) << "pair " << n << " reversed";
    ++n;
  }
}

TEST(Bradford, MatrixAndTheD65ToD50AdaptationLindbloomTabulates) {
  EXPECT_DOUBLE_EQ(kBradford[0][0], 0.8951);
  EXPECT_DOUBLE_EQ(kBradford[1][1], 1.7135);
  EXPECT_DOUBLE_EQ(kBradford[2][2], 1.0296);
  const Matrix3 expected{{{1.0478112, 0.0228866, -0.0501270},
                          {0.0295424, 0.9904844, -0.0170491},
                          {-0.0092345, 0.0150436, 0.7521316}}};
  // The source white comes first and the destination second, both scaled to Y = 1. Swapping them
  // would give the inverse adaptation, D50 to D65.
  Matrix3 m = bradfordAdaptation({0.95047, 1.0, 1.08883}, {0.96422, 1.0, 0.82521});
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(m[r][c], expected[r][c], 2e-7) << r << "," << c;
  }
}

TEST(Bradford, TakesTheWhiteToTheWhiteAndBack) {
  // Both whites have luminance 80, so w.y must come out as 80 and only x and z change.
  Xyz from = xyzOf(kD65, 80.0), to = xyzOf({0.3457, 0.3585}, 80.0);
  Xyz w = applyMatrix(bradfordAdaptation(from, to), from);
  EXPECT_NEAR(w.x, to.x, 1e-9);
  EXPECT_NEAR(w.y, to.y, 1e-9);
  EXPECT_NEAR(w.z, to.z, 1e-9);
  Matrix3 there = bradfordAdaptation(from, to), back = bradfordAdaptation(to, from);
  // The right-hand matrix acts first: there, then back. The product must be the identity, with 1
  // on the diagonal and 0 elsewhere.
  Matrix3 round = multiply(back, there);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(round[r][c], r == c ? 1.0 : 0.0, 1e-12);
  }
}

TEST(Itp, D65GreysLieOnTheAchromaticAxisAtTheirPqSignal) {
  for (double luminance : {0.1, 100.0, 1000.0}) {
    // At D65 the three cone signals of a grey are equal, so their PQ values are too: ct and cp,
    // being differences, cancel to 0, and i is the PQ value of the luminance itself.
    Ictcp c = ictcpOf(xyzOf({0.3127, 0.3290}, luminance));
    EXPECT_NEAR(c.ct, 0.0, 1e-6) << luminance;
    EXPECT_NEAR(c.cp, 0.0, 1e-6) << luminance;
    EXPECT_NEAR(c.i, pqFromLuminance(luminance), 1e-6) << luminance;
  }
  Xyz a = xyzOf({0.3127, 0.3290}, 100.0), b = xyzOf({0.3127, 0.3290}, 110.0);
  // Between two greys only i differs, so the distance reduces to 720 times the difference of the
  // PQ signals. The 1e-3 tolerance is wide because the factor 720 also multiplies the small
  // residue of the matrices.
  EXPECT_NEAR(deltaEItp(a, b), 720.0 * (pqFromLuminance(110.0) - pqFromLuminance(100.0)), 1e-3);
  EXPECT_DOUBLE_EQ(deltaEItp(a, b), deltaEItp(b, a));
  EXPECT_EQ(deltaEItp(a, a), 0.0);
}

}  // namespace
}  // namespace tqcolour
