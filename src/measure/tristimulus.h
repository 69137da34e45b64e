// The arithmetic that turns one measurement's counts and edge spans into X, Y and Z: the pulse rate
// of each channel, the calibrated linear step and the quadratic correction.
#pragma once

#include <cstdint>

#include "api/instrument_state.h"

namespace tqsense {

// Pulses per second of one channel over a measurement of `duration` frame periods at
// `refreshRate`. The rate comes from the count, or from the first-to-last edge span in steady
// light (`useSteadySets`) and when the edges show fewer than 1.5 pulses per frame period. A
// measurement whose `durationMicros` was held at the 24-bit limit divides its count by the time it
// really lasted.
float channelRate(uint32_t count, uint32_t ticks, uint16_t duration, uint32_t durationMicros,
                  float refreshRate, uint8_t useSteadySets);

// X, Y and Z from the eight rates: per row an offset plus eight weights, summed channel by channel
// in single precision.
void linearStep(const CalibrationSet matrix, const float rates[8], float xyz[3]);

// The nine-term quadratic correction of X, Y and Z, each row from the uncorrected values, formed in
// double precision.
void correctXYZ(const CalibrationSet correction, float xyz[3]);

}  // namespace tqsense
