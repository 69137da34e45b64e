// Loads the calibration sets, the version word and the serial number at start-up.
#include "api/instrument_state.h"
#include "calmem/calmem.h"

namespace tqsense {
namespace {

constexpr uint16_t kVersionAddress = 5;
constexpr uint16_t kBaseMatrixAddress = 16;
constexpr uint16_t kBaseCorrectionAddress = 128;
constexpr uint16_t kSteadyMatrixAddress = 256;
constexpr uint16_t kSteadyCorrectionAddress = 384;
constexpr uint16_t kRowBytes = 36;

// Reads the set row by row, decoding each row before the next is asked for.
uint8_t loadSet(uint16_t address, CalibrationSet set) {
  for (int r = 0; r < 3; ++r) {
    uint8_t row[kRowBytes];
    if (readCalibrationBlock(static_cast<uint16_t>(address + kRowBytes * r), kRowBytes, row) != 1) {
      return 0;
    }
    for (int j = 0; j < 9; ++j) set[r][j] = decodeStoredValue(row + 4 * j);
  }
  return 1;
}

void clearSet(CalibrationSet set) {
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 9; ++j) set[r][j] = 0.0f;
  }
}

// The steady-light sets exist from version 0x0200 on, when bit 1 says so, and only on the primary
// device; a blank memory (high byte 0xFF) has none.
uint8_t hasExtendedCalibration(uint16_t version) {
  uint16_t high = version & 0xFF00;
  return state.secondaryDevice == 0 && high != 0xFF00 && high > 0x0100 && (version & 0x0002) != 0;
}

}  // namespace

uint8_t loadCalibration() {
  if (!loadSet(kBaseMatrixAddress, state.baseMatrix)) return 0;
  if (!loadSet(kBaseCorrectionAddress, state.baseCorrection)) return 0;
  if (!readCalibrationWord(kVersionAddress, &state.calibrationVersion)) return 0;
  state.extendedCalibration = hasExtendedCalibration(state.calibrationVersion);
  if (state.extendedCalibration == 1) {
    if (!loadSet(kSteadyMatrixAddress, state.steadyMatrix)) return 0;
    if (!loadSet(kSteadyCorrectionAddress, state.steadyCorrection)) return 0;
  } else {
    clearSet(state.steadyMatrix);
    clearSet(state.steadyCorrection);
  }
  return readCalibrationBlock(kSerialNumberAddress, sizeof state.serialNumber,
                              state.serialNumber) == 1;
}

}  // namespace tqsense
