// Calibration memory: byte access, the guarded write and the loading of the calibration sets.
#pragma once

#include <cstdint>

namespace tqsense {

constexpr uint16_t kCalibrationChunkMax = 108;

// Read status: 1 all read, 0 a request failed, 2 nothing read or sent.
uint8_t readCalibrationBlock(uint16_t address, uint16_t length, uint8_t* destination);
uint8_t readCalibrationByte(uint16_t address, uint8_t* out);
uint8_t readCalibrationWord(uint16_t address, uint16_t* out);
uint8_t writeCalibrationByte(uint16_t address, uint8_t value);
uint8_t loadCalibration();

// One stored value: a big-endian IEEE single, taken bit for bit.
float decodeStoredValue(const uint8_t bytes[4]);

}  // namespace tqsense
