/*
 * Builds a white adaptation matrix: into Bradford's cone space, scaling each channel by the ratio
 * of the two whites, and back.
 */
#include "tqcolour/adaptation.h"

#include "tqcolour/matrices.h"

namespace tqcolour {

const Matrix3 kBradford{{{0.8951, 0.2664, -0.1614},  //
                         {-0.7502, 1.7135, 0.0367},
                         {0.0389, -0.0685, 1.0296}}};

Matrix3 bradfordAdaptation(const Xyz& from, const Xyz& to) {
  // kBradford is invertible: its inverse exists by construction.
  static const Matrix3 kInverse = *inverse(kBradford);
  Xyz s = applyMatrix(kBradford, from);
  Xyz d = applyMatrix(kBradford, to);
  Matrix3 scale{{{d.x / s.x, 0.0, 0.0}, {0.0, d.y / s.y, 0.0}, {0.0, 0.0, d.z / s.z}}};
  // Applied right to left: kBradford meets the column first.
  return multiply(kInverse, multiply(scale, kBradford));
}

}  // namespace tqcolour
