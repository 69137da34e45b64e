/*
 * Measures colour differences in ICtCp. Absolute XYZ goes through one matrix to L, M, S, each is
 * coded with the PQ curve, and weighted sums give I, Ct and Cp, between which deltaEItp() takes a
 * scaled distance.
 */
#include "tqcolour/itp.h"

#include <cmath>

#include "tqcolour/eotf.h"
#include "tqcolour/matrices.h"
#include "tqcolour/spaces.h"

namespace tqcolour {
namespace {

// BT.2100 table 6: linear BT.2020 R, G, B to L, M, S, in 4096ths.
const Matrix3 kRgbToLms{{{1688.0 / 4096.0, 2146.0 / 4096.0, 262.0 / 4096.0},
                         {683.0 / 4096.0, 2951.0 / 4096.0, 462.0 / 4096.0},
                         {99.0 / 4096.0, 309.0 / 4096.0, 3688.0 / 4096.0}}};

// Built once, on first use. The product applies the inverse first: XYZ to linear RGB, then to L,
// M, S.
const Matrix3& xyzToLms() {
  static const Matrix3 m = [] {
    const RgbSpace& s = *findSpace("rec2020");
    return multiply(kRgbToLms, *inverse(*rgbToXyz(s.red, s.green, s.blue, s.white)));
  }();
  return m;
}

}  // namespace

// The input must be in cd/m2, since PQ is not relative to a white. The Ct and Cp weights each sum
// to zero, so equal L, M, S give no chroma.
Ictcp ictcpOf(const Xyz& absolute) {
  Xyz lms = applyMatrix(xyzToLms(), absolute);
  double l = pqFromLuminance(lms.x), m = pqFromLuminance(lms.y), s = pqFromLuminance(lms.z);
  return {0.5 * l + 0.5 * m, (6610.0 * l - 13613.0 * m + 7003.0 * s) / 4096.0,
          (17933.0 * l - 17390.0 * m - 543.0 * s) / 4096.0};
}

double deltaEItp(const Xyz& colour, const Xyz& reference) {
  Ictcp a = ictcpOf(colour), b = ictcpOf(reference);
  double di = a.i - b.i, dt = 0.5 * (a.ct - b.ct), dp = a.cp - b.cp;
  return 720.0 * std::sqrt(di * di + dt * dt + dp * dp);
}

}  // namespace tqcolour
