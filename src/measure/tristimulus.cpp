// Tristimulus conversion: one synchronised measurement, the pulse rate of each channel, and the
// calibrated mapping of the eight rates to X, Y and Z.
#include "measure/tristimulus.h"

#include "api/instrument_state.h"
#include "measure/measure.h"

namespace tqsense {
namespace {

constexpr float kMicrosPerSecond = 1000000.0f;
// Edge timing that shows fewer pulses per frame period than this replaces the count.
constexpr double kEdgeTimedBelow = 1.5;

// Frame periods the measurement lasted: the caller's duration, or less when the instrument was
// asked for the 24-bit microsecond limit instead.
double measuredPeriods(uint16_t duration, uint32_t durationMicros, float refreshRate) {
  if (durationMicros < kMaxMicros) return duration;
  return kMaxMicros * static_cast<double>(refreshRate) / 1000000.0;
}

// The pulses over the whole measurement that the channel's first-to-last edge span implies. The
// product of pulses and duration can exceed 32 bits.
float edgeEstimate(uint32_t count, uint32_t ticks, uint16_t duration, float refreshRate) {
  uint64_t pulses = static_cast<uint64_t>(count - 1) * duration;
  return static_cast<float>(static_cast<double>(pulses) * kMicrosPerSecond /
                            (static_cast<double>(ticks) * refreshRate));
}

}  // namespace

float channelRate(uint32_t count, uint32_t ticks, uint16_t duration, uint32_t durationMicros,
                  float refreshRate, uint8_t useSteadySets) {
  double rate = refreshRate;
  // One pulse gives no span, and a span of 0 with several pulses gives no rate: both use the count.
  if (count > 1 && ticks != 0) {
    float estimate = edgeEstimate(count, ticks, duration, refreshRate);
    if (useSteadySets != 0 || static_cast<double>(estimate) / duration < kEdgeTimedBelow) {
      return static_cast<float>(rate * estimate / duration);
    }
  }
  return static_cast<float>(rate * count / measuredPeriods(duration, durationMicros, refreshRate));
}

void linearStep(const CalibrationSet matrix, const float rates[8], float xyz[3]) {
  for (int r = 0; r < 3; ++r) {
    float sum = matrix[r][0];
    for (int c = 0; c < 8; ++c) {
      sum = static_cast<float>(static_cast<double>(matrix[r][c + 1]) * rates[c] + sum);
    }
    xyz[r] = sum;
  }
}

void correctXYZ(const CalibrationSet correction, float xyz[3]) {
  double x = xyz[0];
  double y = xyz[1];
  double z = xyz[2];
  float corrected[3];
  for (int r = 0; r < 3; ++r) {
    const float* k = correction[r];
    corrected[r] = static_cast<float>(k[0] * x + k[1] * y + k[2] * z + k[3] * x * y + k[4] * x * z +
                                      k[5] * y * z + k[6] * x * x + k[7] * y * y + k[8] * z * z);
  }
  for (int r = 0; r < 3; ++r) xyz[r] = corrected[r];
}

namespace {

// X, Y and Z of one measurement with the chosen family of sets, corrected on request.
void convertReadings(const uint32_t counts[8], const uint32_t ticks[8], uint16_t duration,
                     uint32_t durationMicros, uint8_t useSteadySets, uint8_t applyCorrection,
                     float xyz[3]) {
  float rates[8];
  for (int c = 0; c < 8; ++c) {
    rates[c] = channelRate(counts[c], ticks[c], duration, durationMicros, state.refreshRate,
                           useSteadySets);
  }
  linearStep(useSteadySets ? state.steadyMatrix : state.baseMatrix, rates, xyz);
  if (applyCorrection != 0) {
    correctXYZ(useSteadySets ? state.steadyCorrection : state.baseCorrection, xyz);
  }
}

}  // namespace

uint8_t measureXYZ(uint16_t duration, uint8_t applyCorrection, float* x, float* y, float* z) {
  // The steady-light sets serve steady light on the primary device only.
  uint8_t useSteadySets = state.steadyLight != 0 && state.secondaryDevice == 0 ? 1 : 0;
  uint32_t counts[8];
  uint32_t ticks[8];
  uint32_t durationMicros = 0;
  uint8_t result = measureChannels(duration, counts, ticks, 0, &durationMicros);
  if (!readingsDelivered(result)) return 0;
  float xyz[3];
  convertReadings(counts, ticks, duration, durationMicros, useSteadySets, applyCorrection, xyz);
  *x = xyz[0];
  *y = xyz[1];
  *z = xyz[2];
  return result;
}

}  // namespace tqsense
