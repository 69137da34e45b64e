// Refresh-rate detection: a level scan that tells modulated from steady light, then the period
// exchange that times a fixed number of refresh periods.
#include "api/instrument_state.h"
#include "link/link.h"
#include "measure/measure.h"

namespace tqsense {
namespace {

// Every parameter of the detection comes from the default rate, never from the current one.
constexpr float kDefaultFramePeriod = 1000000.0f / kDefaultRefreshRate;

constexpr uint32_t truncatedMicros(double micros, uint32_t limit) {
  return micros >= limit ? limit : static_cast<uint32_t>(micros);
}

constexpr uint16_t kPeriodCount = 100;
constexpr uint32_t kScanWindow = truncatedMicros(10.0 * kDefaultFramePeriod, kMaxMicros);
constexpr uint16_t kShortWindow =
    static_cast<uint16_t>(truncatedMicros(kDefaultFramePeriod / 3.0, kMaxWindow));
constexpr uint32_t kPeriodWindow =
    truncatedMicros(2.0 * kPeriodCount * kDefaultFramePeriod, kMaxMicros);
constexpr uint16_t kLongWindow =
    static_cast<uint16_t>(truncatedMicros(2.5 * kDefaultFramePeriod, kMaxWindow));

// Steady light: no lowest level at all, or a highest level less than five times the lowest.
constexpr uint16_t kModulationRatio = 5;

uint8_t measurePeriodOnce(uint16_t threshold, uint16_t periodCount, uint16_t shortWindow,
                          uint32_t periodWindow, uint16_t longWindow, uint32_t* periodTotal,
                          uint8_t* status) {
  ControlRequest request = makeRequest(kHostToDevice, CMD_MEASURE_PERIOD, 0, 0);
  setParameter24(request, periodWindow);
  uint8_t stage[8] = {static_cast<uint8_t>(threshold >> 8),   static_cast<uint8_t>(threshold),
                      static_cast<uint8_t>(periodCount >> 8), static_cast<uint8_t>(periodCount),
                      static_cast<uint8_t>(shortWindow >> 8), static_cast<uint8_t>(shortWindow),
                      static_cast<uint8_t>(longWindow >> 8),  static_cast<uint8_t>(longWindow)};
  uint32_t bytes = 0;
  if (!controlTransfer(state.deviceHandle, &request, stage, sizeof stage, kRequestTimeoutMs,
                       &bytes)) {
    return 0;
  }
  uint8_t packet[8];
  if (!readPacket(packet, periodWindow * 256 / 1000 + kRequestTimeoutMs)) return 0;
  *status = packet[0];
  *periodTotal = (static_cast<uint32_t>(packet[1]) << 16) | (packet[2] << 8) | packet[3];
  if (*status == 1 || *status == 2) {
    setError(*status == 1 ? WARN_DEVICE_STATUS_1 : WARN_DEVICE_STATUS_2, 0);
    return 0;
  }
  return 1;
}

// A warning of the instrument's own. A host or system code in the same range is a link failure.
bool deviceWarning() {
  return state.lastErrorIsSystem == 0 && isWarning(state.lastError);
}

// Times the refresh periods and sets refreshRate from them. A warning of the instrument puts in
// the default rate; any other failure leaves the rate and the caller's float as they were.
uint8_t timeRefresh(uint16_t threshold, float* rate) {
  uint32_t periodTotal = 0;
  uint8_t status = 0;
  if (!measurePeriod(threshold, kPeriodCount, kShortWindow, kPeriodWindow, kLongWindow,
                     &periodTotal, &status)) {
    if (deviceWarning()) state.refreshRate = *rate = kDefaultRefreshRate;
    return 0;
  }
  // No time for the periods gives no rate; the instrument's reply cannot be used.
  if (periodTotal == 0) return fail(ERR_BAD_REPLY);
  state.refreshRate = static_cast<float>(kPeriodCount * 1000000.0 / periodTotal);
  *rate = state.refreshRate;
  return 1;
}

}  // namespace

uint8_t measurePeriod(uint16_t threshold, uint16_t periodCount, uint16_t shortWindow,
                      uint32_t periodWindow, uint16_t longWindow, uint32_t* periodTotal,
                      uint8_t* status) {
  uint8_t result = measurePeriodOnce(threshold, periodCount, shortWindow, periodWindow, longWindow,
                                     periodTotal, status);
  if (retryAfter(result)) {
    result = measurePeriodOnce(threshold, periodCount, shortWindow, periodWindow, longWindow,
                               periodTotal, status);
  }
  return result;
}

}  // namespace tqsense

using namespace tqsense;

extern "C" TQ_API uint8_t TQ_CALL TQ_GetRefreshRate(float* rate) {
  if (state.started == 0) return fail(ERR_NOT_STARTED);
  if (rate == nullptr) return fail(ERR_BAD_ARGUMENT);
  uint16_t minLevel = 0;
  uint16_t maxLevel = 0;
  if (!scanLevels(kScanWindow, &minLevel, &maxLevel)) return 0;
  state.steadyLight = minLevel == 0 || maxLevel / minLevel < kModulationRatio ? 1 : 0;
  uint16_t threshold = state.steadyLight ? 0 : triggerThreshold(minLevel, maxLevel);
  uint8_t result = timeRefresh(threshold, rate);
  if (state.steadyLight) {
    setError(WARN_NO_REFRESH, 0);
    *rate = kDefaultRefreshRate;
    return 0;
  }
  return result;
}
