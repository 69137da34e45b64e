/*
 * Matrix and chromaticity arithmetic for RGB spaces. rgbToXyz() and leastSquaresMatrix() both rest
 * on inverse(), and pass its empty result on when their input is degenerate, so callers must test
 * before they dereference.
 */
#include "tqcolour/matrices.h"

#include <cmath>

namespace tqcolour {

// The result applied to a vector acts as b first and then a.
Matrix3 multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 3; ++k) m[r][c] += a[r][k] * b[k][c];
    }
  }
  return m;
}

std::optional<Matrix3> inverse(const Matrix3& m) {
  // The adjugate over the determinant.
  Matrix3 adj{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Rows and columns are swapped here, which transposes the cofactors. Stepping the indices
      // cyclically gives each its sign without a separate factor.
      int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      adj[r][c] = m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1];
    }
  }
  double det = m[0][0] * adj[0][0] + m[0][1] * adj[1][0] + m[0][2] * adj[2][0];
  double scale = 0.0;
  for (const auto& row : m) {
    for (double v : row) scale = std::max(scale, std::abs(v));
  }
  // The limit grows with the cube of the largest element, as the determinant does, so the test
  // does not depend on units. A zero matrix and NaN fail it too.
  if (!(std::abs(det) > 1e-12 * scale * scale * scale)) return std::nullopt;
  for (auto& row : adj) {
    for (double& v : row) v /= det;
  }
  return adj;
}

// xy.y must not be zero; rgbToXyz() checks this before it calls.
Xyz xyzOf(const Chromaticity& xy, double luminance) {
  return {xy.x / xy.y * luminance, luminance, (1.0 - xy.x - xy.y) / xy.y * luminance};
}

std::optional<Chromaticity> chromaticityOf(const Xyz& v) {
  double sum = v.x + v.y + v.z;
  if (!(sum > 0.0)) return std::nullopt;
  return Chromaticity{v.x / sum, v.y / sum};
}

std::optional<Matrix3> rgbToXyz(const Chromaticity& red, const Chromaticity& green,
                                const Chromaticity& blue, const Chromaticity& white) {
  if (red.y <= 0.0 || green.y <= 0.0 || blue.y <= 0.0 || white.y <= 0.0) return std::nullopt;
  Xyz r = xyzOf(red, 1.0), g = xyzOf(green, 1.0), b = xyzOf(blue, 1.0);
  Matrix3 primaries{{{r.x, g.x, b.x}, {r.y, g.y, b.y}, {r.z, g.z, b.z}}};
  std::optional<Matrix3> inv = inverse(primaries);
  if (!inv) return std::nullopt;
  // Solves for how much of each primary adds up to the white at Y = 1. Scaling the columns by
  // these amounts makes R = G = B = 1 give exactly that white.
  Xyz s = applyMatrix(*inv, xyzOf(white, 1.0));
  // A zero or negative amount means the white is not inside the triangle of the primaries.
  if (s.x <= 0.0 || s.y <= 0.0 || s.z <= 0.0) return std::nullopt;
  for (auto& row : primaries) {
    row[0] *= s.x;
    row[1] *= s.y;
    row[2] *= s.z;
  }
  return primaries;
}

std::optional<Matrix3> leastSquaresMatrix(const std::vector<Xyz>& from,
                                          const std::vector<Xyz>& to) {
  if (from.size() != to.size() || from.size() < 3) return std::nullopt;
  // The normal equations: M = (T^t F)(F^t F)^-1, with F and T the rows of from and to.
  Matrix3 ff{}, tf{};
  for (size_t i = 0; i < from.size(); ++i) {
    const double f[] = {from[i].x, from[i].y, from[i].z};
    const double t[] = {to[i].x, to[i].y, to[i].z};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        ff[r][c] += f[r] * f[c];
        tf[r][c] += t[r] * f[c];
      }
    }
  }
  std::optional<Matrix3> inv = inverse(ff);
  // Three or more samples still fail if they all lie in one plane through the origin, such as
  // repeats of a single colour.
  if (!inv) return std::nullopt;
  return multiply(tf, *inv);
}

}  // namespace tqcolour
