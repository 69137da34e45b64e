// Counting measurements, refresh-rate detection and their instrument exchanges.
#pragma once

#include <cstdint>

#include "api/instrument_state.h"

namespace tqsense {

constexpr uint32_t kMaxMicros = 0xFFFFFF;  // 24-bit limit of durations and windows
constexpr uint16_t kMaxWindow = 0x7FFF;

// A time in microseconds, truncated toward zero; anything above `limit` becomes `limit`.
constexpr uint32_t clampMicros(double micros, uint32_t limit) {
  return micros >= limit ? limit : static_cast<uint32_t>(micros);
}

// What one CMD_MEASURE asks of the instrument.
struct MeasureSetup {
  uint16_t threshold;
  uint16_t longWindow;
  uint16_t shortWindow;
  uint32_t durationMicros;
};

// What one CMD_MEASURE_PERIOD asks of the instrument.
struct PeriodSetup {
  uint16_t threshold;
  uint16_t periodCount;
  uint16_t shortWindow;
  uint32_t periodWindow;
  uint16_t longWindow;
};

// One measurement of the eight channels. `durationMicros`, when given, receives the time the
// instrument was asked to count: less than the caller's duration when that exceeds the 24-bit
// limit.
uint8_t measureChannels(uint32_t duration, uint32_t counts[8], uint32_t ticks[8],
                        uint8_t freeRunning, uint32_t* durationMicros = nullptr);
uint8_t scanLevels(uint32_t scanWindow, uint16_t* minLevel, uint16_t* maxLevel);
uint8_t sendMeasure(const MeasureSetup& setup, uint32_t counts[8], uint32_t ticks[8],
                    uint8_t* status);
uint8_t measurePeriod(const PeriodSetup& setup, uint32_t* periodTotal, uint8_t* status);

// Sends one of the measurement requests (CMD_SCAN_LEVELS, CMD_MEASURE, CMD_MEASURE_PERIOD) with its
// 24-bit parameter and data stage, and reads its first reply packet, which the instrument sends
// when the measurement has ended: it is awaited the request time-out plus the link's allowance.
// `replyBytes` is what the caller reads of the reply in all, in 8-byte packets.
uint8_t requestMeasurement(uint8_t code, uint32_t parameter, uint8_t* stage, uint32_t stageLength,
                           uint16_t longWindow, uint32_t replyBytes, uint8_t packet[8]);

// One reply packet under the read rules: 8 bytes, re-read after an empty read, ERR_BAD_REPLY
// for any other size.
uint8_t readPacket(uint8_t packet[8], uint32_t timeoutMs);

// Whether a measurement produced readings: on success, and when the instrument marked its reply
// with status 1 (a host or system code of the same value does not count).
bool readingsDelivered(uint8_t result);

// The time-out retry rule: an exchange is sent once more, from the start, only when its first
// attempt failed with ERR_TIMEOUT.
template <typename Attempt>
uint8_t withTimeoutRetry(Attempt attempt) {
  uint8_t result = attempt();
  if (result == 0 && state.lastError == ERR_TIMEOUT && state.lastErrorIsSystem == 0) {
    result = attempt();
  }
  return result;
}

// The trigger level one fifth of the way from the lowest to the highest level.
uint16_t triggerThreshold(uint16_t minLevel, uint16_t maxLevel);

// The work of the exports once their checks passed: refresh-rate detection, and one synchronised
// measurement turned into X, Y and Z (written only when the measurement delivered readings).
uint8_t detectRefreshRate(float* rate);
uint8_t measureXYZ(uint16_t duration, uint8_t applyCorrection, float* x, float* y, float* z);

}  // namespace tqsense
