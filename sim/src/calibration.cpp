// The factory calibration: calibration sets fitted to the channel model, written into the
// calibration memory in the layout the library reads.
#include <cstring>

#include "model.h"

namespace tqsim {
namespace detail {

// A small white-point trim kept in the correction rows; the matrices carry its inverse, so the
// corrected values come out right and the uncorrected ones differ by about 0.1 %.
const double kCorrectionTrim[3][3] = {
    {1.5e-3, 4e-4, -2e-4},
    {-3e-4, -1.0e-3, 2e-4},
    {1e-4, 5e-4, 2.0e-3},
};

namespace {

using Matrix3 = std::array<std::array<double, 3>, 3>;

Matrix3 inverse(const Matrix3& a) {
  Matrix3 c{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
      c[j][i] = a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1];  // transposed cofactor
    }
  }
  double det = a[0][0] * c[0][0] + a[0][1] * c[1][0] + a[0][2] * c[2][0];
  for (auto& row : c) {
    for (double& v : row) v /= det;
  }
  return c;
}

void putFloat(std::array<uint8_t, 65536>& memory, uint16_t address, double value) {
  float f = static_cast<float>(value);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  for (int i = 0; i < 4; ++i) memory[address + i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
}

void putSet(std::array<uint8_t, 65536>& memory, uint16_t address,
            const std::array<std::array<double, 9>, 3>& set) {
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 9; ++j) putFloat(memory, address + 36 * r + 4 * j, set[r][j]);
  }
}

CalibrationSet correctionSet() {
  CalibrationSet k{};
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 3; ++j) k[r][j] = (r == j ? 1.0 : 0.0) + kCorrectionTrim[r][j];
  }
  return k;
}

}  // namespace

// Weighted least squares of the rates on X, Y, Z: W = (S' L S)^-1 S' L. The count-based rates of
// the base family scatter like a count (variance in proportion to the rate); the edge-timed rates
// of the steady-light family in proportion to the rate squared.
CalibrationSet fitMatrix(bool steadyFamily) {
  const ChannelModel& m = channelModel();
  std::array<double, kChannels> reference = channelRates({95.047, 100.0, 108.883});
  std::array<double, kChannels> weight{};
  for (int c = 0; c < kChannels; ++c) {
    weight[c] = 1.0 / (steadyFamily ? reference[c] * reference[c] : reference[c]);
  }
  Matrix3 normal{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int c = 0; c < kChannels; ++c) {
        normal[i][j] += m.sensitivity[c][i] * weight[c] * m.sensitivity[c][j];
      }
    }
  }
  Matrix3 trimmed{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) trimmed[i][j] = (i == j ? 1.0 : 0.0) + kCorrectionTrim[i][j];
  }
  Matrix3 normalInverse = inverse(normal);
  Matrix3 untrim = inverse(trimmed);
  CalibrationSet set{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < kChannels; ++c) {
      double w = 0.0;
      for (int i = 0; i < 3; ++i) {
        double fit = 0.0;  // row i of (S' L S)^-1 S' L, column c
        for (int j = 0; j < 3; ++j) fit += normalInverse[i][j] * m.sensitivity[c][j];
        w += untrim[r][i] * fit * weight[c];
      }
      set[r][c + 1] = w;
      set[r][0] -= w * m.darkRate[c];
    }
  }
  return set;
}

void writeFactoryCalibration(std::array<uint8_t, 65536>& memory) {
  memory[5] = static_cast<uint8_t>(kCalibrationVersion >> 8);
  memory[6] = static_cast<uint8_t>(kCalibrationVersion);
  for (size_t i = 0; i < kSerialNumber.size(); ++i)
    memory[tqwire::kSerialNumberAddress + i] = kSerialNumber[i];
  putSet(memory, 16, fitMatrix(false));
  putSet(memory, 128, correctionSet());
  putSet(memory, 256, fitMatrix(true));
  putSet(memory, 384, correctionSet());
}

}  // namespace detail
}  // namespace tqsim
