// What the colour tests compute for themselves from published data: the CIE 1931 table as
// colord-data ships it (generated at configure time) and the Planckian locus integrated over it,
// independently of tqsense_colour's own table and code.
#pragma once

#include <cmath>
#include <cstddef>

extern const double kPublished_xBar[];
extern const double kPublished_yBar[];
extern const double kPublished_zBar[];

namespace colour_test {

constexpr std::size_t kBands = 95;  // 360 to 830 nm in 5 nm steps
constexpr int kFirstNm = 360;
constexpr double kC2 = 1.4388e-2;  // the second radiation constant of CIE 015, m K

struct Uv {
  double u, v;  // CIE 1960
};

inline Uv uvOfXy(double x, double y) {
  double d = -2.0 * x + 12.0 * y + 3.0;
  return {4.0 * x / d, 6.0 * y / d};
}

inline void xyOfUv(const Uv& p, double& x, double& y) {
  double d = 2.0 * p.u - 8.0 * p.v + 4.0;
  x = 3.0 * p.u / d;
  y = 2.0 * p.v / d;
}

// The Planckian radiator at `kelvin`, summed over the published table.
inline Uv planckianUv(double kelvin) {
  double X = 0.0, Y = 0.0, Z = 0.0;
  for (std::size_t i = 0; i < kBands; ++i) {
    double metres = (kFirstNm + 5.0 * i) * 1e-9;
    double radiance = 1.0 / (std::pow(metres, 5) * std::expm1(kC2 / (metres * kelvin)));
    X += radiance * kPublished_xBar[i];
    Y += radiance * kPublished_yBar[i];
    Z += radiance * kPublished_zBar[i];
  }
  double d = X + 15.0 * Y + 3.0 * Z;
  return {4.0 * X / d, 6.0 * Y / d};
}

// The point at `duv` from the locus at `kelvin` along the locus's normal there, positive above
// it (towards green): its correlated colour temperature is `kelvin` and its Duv is `duv`.
inline Uv offLocus(double kelvin, double duv) {
  Uv p = planckianUv(kelvin);
  Uv hi = planckianUv(kelvin * 1.00001);
  Uv lo = planckianUv(kelvin / 1.00001);
  double tu = hi.u - lo.u, tv = hi.v - lo.v;
  double norm = std::hypot(tu, tv);
  return {p.u + duv * tv / norm, p.v - duv * tu / norm};
}

}  // namespace colour_test
