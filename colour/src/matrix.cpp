// 3x3 matrices: the inverse by cofactors.
#include <cmath>
#include <stdexcept>

#include "tqcolour/colour.h"

namespace tqcolour {

// Divides the transposed cofactors by the determinant; the cyclic indices supply the signs. The
// limit on the determinant is absolute, so it depends on the scale of the elements: 1e-5 times the
// identity has 1e-15 and throws.
Matrix3 inverse(const Matrix3& m) {
  double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::fabs(det) < 1e-12) throw std::invalid_argument("the matrix has no inverse");
  Matrix3 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
      r[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
    }
  }
  return r;
}

}  // namespace tqcolour
