// CIELAB and CIEDE2000: the reference white at L* 100, the L* of a mid grey, and the 34 pairs of
// Sharma, Wu and Dalal's test data for CIEDE2000 ("The CIEDE2000 colour-difference formula:
// implementation notes, supplementary test data, and mathematical observations", Color Research
// and Application 30:1, 2005), put before deltaE2000 as X, Y, Z against a white.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "tqcolour/colour.h"

namespace {

using tqcolour::Lab;
using tqcolour::Xyz;

constexpr Xyz kWhite{95.047, 100.0, 108.883};

// CIELAB's inverse: the X, Y, Z of an L*a*b* against `white`.
Xyz xyzOf(const Lab& lab, const Xyz& white) {
  auto inverse = [](double t) {
    constexpr double delta = 6.0 / 29.0;
    return t > delta ? t * t * t : 3.0 * delta * delta * (t - 4.0 / 29.0);
  };
  double fy = (lab.l + 16.0) / 116.0;
  return {white.x * inverse(fy + lab.a / 500.0), white.y * inverse(fy),
          white.z * inverse(fy - lab.b / 200.0)};
}

TEST(Cielab, PutsTheWhiteAtL100AndAMidGreyAtL50) {
  std::optional<Lab> white = tqcolour::colourValues(kWhite, kWhite).lab;
  ASSERT_TRUE(white.has_value());
  EXPECT_NEAR(white->l, 100.0, 1e-9);
  EXPECT_NEAR(white->a, 0.0, 1e-9);
  EXPECT_NEAR(white->b, 0.0, 1e-9);
  // L* 50 is Y/Yn = ((50 + 16) / 116)^3 = 0.184187.
  Xyz grey{kWhite.x * 0.184187, kWhite.y * 0.184187, kWhite.z * 0.184187};
  std::optional<Lab> mid = tqcolour::colourValues(grey, kWhite).lab;
  ASSERT_TRUE(mid.has_value());
  EXPECT_NEAR(mid->l, 50.0, 1e-4);
  EXPECT_NEAR(mid->a, 0.0, 1e-9);
  EXPECT_NEAR(mid->b, 0.0, 1e-9);
  // Without a reference white there is no L*a*b*.
  EXPECT_FALSE(tqcolour::colourValues(grey, std::nullopt).lab.has_value());
}

TEST(Cielab, GivesTheLabOfWhatItsInverseMade) {
  for (Lab lab : {Lab{50.0, 2.6772, -79.7751}, Lab{90.8027, -2.0831, 1.441},
                  Lab{6.7747, -0.2908, -2.4247}, Lab{2.0776, 0.0795, -1.135}}) {
    std::optional<Lab> back = tqcolour::colourValues(xyzOf(lab, kWhite), kWhite).lab;
    ASSERT_TRUE(back.has_value());
    EXPECT_NEAR(back->l, lab.l, 1e-6);
    EXPECT_NEAR(back->a, lab.a, 1e-6);
    EXPECT_NEAR(back->b, lab.b, 1e-6);
  }
}

struct SharmaPair {
  int number;
  Lab first, second;
  double deltaE;
};

class Ciede2000 : public testing::TestWithParam<SharmaPair> {};

TEST_P(Ciede2000, GivesSharmasDifference) {
  const SharmaPair& p = GetParam();
  Xyz a = xyzOf(p.first, kWhite);
  Xyz b = xyzOf(p.second, kWhite);
  // The pairs are given to four decimals.
  EXPECT_NEAR(tqcolour::deltaE2000(a, b, kWhite), p.deltaE, 1e-4);
  EXPECT_NEAR(tqcolour::deltaE2000(b, a, kWhite), p.deltaE, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Sharma2005, Ciede2000,
    testing::Values(
        SharmaPair{1, {50.0, 2.6772, -79.7751}, {50.0, 0.0, -82.7485}, 2.0425},
        SharmaPair{2, {50.0, 3.1571, -77.2803}, {50.0, 0.0, -82.7485}, 2.8615},
        SharmaPair{3, {50.0, 2.8361, -74.02}, {50.0, 0.0, -82.7485}, 3.4412},
        SharmaPair{4, {50.0, -1.3802, -84.2814}, {50.0, 0.0, -82.7485}, 1.0},
        SharmaPair{5, {50.0, -1.1848, -84.8006}, {50.0, 0.0, -82.7485}, 1.0},
        SharmaPair{6, {50.0, -0.9009, -85.5211}, {50.0, 0.0, -82.7485}, 1.0},
        SharmaPair{7, {50.0, 0.0, 0.0}, {50.0, -1.0, 2.0}, 2.3669},
        SharmaPair{8, {50.0, -1.0, 2.0}, {50.0, 0.0, 0.0}, 2.3669},
        SharmaPair{9, {50.0, 2.49, -0.001}, {50.0, -2.49, 0.0009}, 7.1792},
        SharmaPair{10, {50.0, 2.49, -0.001}, {50.0, -2.49, 0.001}, 7.1792},
        SharmaPair{11, {50.0, 2.49, -0.001}, {50.0, -2.49, 0.0011}, 7.2195},
        SharmaPair{12, {50.0, 2.49, -0.001}, {50.0, -2.49, 0.0012}, 7.2195},
        SharmaPair{13, {50.0, -0.001, 2.49}, {50.0, 0.0009, -2.49}, 4.8045},
        SharmaPair{14, {50.0, -0.001, 2.49}, {50.0, 0.001, -2.49}, 4.8045},
        SharmaPair{15, {50.0, -0.001, 2.49}, {50.0, 0.0011, -2.49}, 4.7461},
        SharmaPair{16, {50.0, 2.5, 0.0}, {50.0, 0.0, -2.5}, 4.3065},
        SharmaPair{17, {50.0, 2.5, 0.0}, {73.0, 25.0, -18.0}, 27.1492},
        SharmaPair{18, {50.0, 2.5, 0.0}, {61.0, -5.0, 29.0}, 22.8977},
        SharmaPair{19, {50.0, 2.5, 0.0}, {56.0, -27.0, -3.0}, 31.903},
        SharmaPair{20, {50.0, 2.5, 0.0}, {58.0, 24.0, 15.0}, 19.4535},
        SharmaPair{21, {50.0, 2.5, 0.0}, {50.0, 3.1736, 0.5854}, 1.0},
        SharmaPair{22, {50.0, 2.5, 0.0}, {50.0, 3.2972, 0.0}, 1.0},
        SharmaPair{23, {50.0, 2.5, 0.0}, {50.0, 1.8634, 0.5757}, 1.0},
        SharmaPair{24, {50.0, 2.5, 0.0}, {50.0, 3.2592, 0.335}, 1.0},
        SharmaPair{25, {60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
        SharmaPair{26, {63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.263},
        SharmaPair{27, {61.2901, 3.7196, -5.3901}, {61.4292, 2.248, -4.962}, 1.8731},
        SharmaPair{28, {35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
        SharmaPair{29, {22.7233, 20.0904, -46.694}, {23.0331, 14.973, -42.5619}, 2.0373},
        SharmaPair{30, {36.4612, 47.858, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
        SharmaPair{31, {90.8027, -2.0831, 1.441}, {91.1528, -1.6435, 0.0447}, 1.4441},
        SharmaPair{32, {90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
        SharmaPair{33, {6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
        SharmaPair{34, {2.0776, 0.0795, -1.135}, {0.9033, -0.0636, -0.5514}, 0.9082}),
    [](const testing::TestParamInfo<SharmaPair>& info) {
      return "pair_" + std::to_string(info.param.number);
    });

// Without a reference white, both colours are seen against a D65 white of the reference's
// luminance: the difference is that against D65 at that luminance, and it stays when both are
// ten times as bright.
TEST(Ciede2000, WithoutAWhiteUsesD65AtTheReferencesLuminance) {
  auto scaled = [](const Xyz& v, double f) { return Xyz{v.x * f, v.y * f, v.z * f}; };
  Xyz d65 = scaled(Xyz{0.31271 / 0.32902, 1.0, (1.0 - 0.31271 - 0.32902) / 0.32902}, 40.0);
  Xyz reference = xyzOf(Lab{80.0, 1.0, 2.0}, d65);
  Xyz colour = xyzOf(Lab{78.0, 4.0, -2.0}, d65);
  double dark = tqcolour::deltaE2000(colour, reference, std::nullopt);
  EXPECT_NEAR(dark, tqcolour::deltaE2000(colour, reference, scaled(d65, reference.y / d65.y)),
              0.05);
  EXPECT_NEAR(tqcolour::deltaE2000(scaled(colour, 10.0), scaled(reference, 10.0), std::nullopt),
              dark, 1e-9);
  EXPECT_GT(dark, 2.0);
}

}  // namespace
