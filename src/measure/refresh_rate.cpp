// Refresh-rate detection: a level scan that tells modulated from steady light, then the period
// exchange that times a fixed number of refresh periods.
#include "api/instrument_state.h"
#include "link/link.h"
#include "measure/measure.h"

namespace tqsense {
namespace {

// Every parameter of the detection comes from the default rate, never from the current one.
constexpr float kDefaultFramePeriod = 1000000.0f / kDefaultRefreshRate;

constexpr uint16_t kPeriodCount = 100;
constexpr uint32_t kScanWindow = clampMicros(10.0 * kDefaultFramePeriod, kMaxMicros);
constexpr uint16_t kShortWindow =
    static_cast<uint16_t>(clampMicros(kDefaultFramePeriod / 3.0, kMaxWindow));
constexpr uint32_t kPeriodWindow =
    clampMicros(2.0 * kPeriodCount * kDefaultFramePeriod, kMaxMicros);
constexpr uint16_t kLongWindow =
    static_cast<uint16_t>(clampMicros(2.5 * kDefaultFramePeriod, kMaxWindow));

// Steady light: no lowest level at all, or a highest level less than five times the lowest.
constexpr uint16_t kModulationRatio = 5;

uint8_t measurePeriodOnce(const PeriodSetup& setup, uint32_t* periodTotal, uint8_t* status) {
  uint8_t stage[8];
  putBigEndian16(stage, setup.threshold);
  putBigEndian16(stage + 2, setup.periodCount);
  putBigEndian16(stage + 4, setup.shortWindow);
  putBigEndian16(stage + kLongWindowAt, setup.longWindow);
  uint8_t packet[8];
  if (!requestMeasurement(CMD_MEASURE_PERIOD, setup.periodWindow, stage, sizeof stage,
                          setup.longWindow, sizeof packet, packet)) {
    return 0;
  }
  *status = packet[0];
  *periodTotal = bigEndian24(packet + 1);
  if (*status == 1) return fail(WARN_DEVICE_STATUS_1);
  if (*status == 2) return fail(WARN_DEVICE_STATUS_2);
  return 1;
}

// A warning of the instrument's own. A host or system code in the same range is a link failure.
bool deviceWarning() {
  return state.lastErrorIsSystem == 0 && isWarning(state.lastError);
}

// Times the refresh periods and sets refreshRate from them. A warning of the instrument puts in
// the default rate; any other failure leaves the rate and the caller's float as they were.
uint8_t timeRefresh(uint16_t threshold, float* rate) {
  PeriodSetup setup = {threshold, kPeriodCount, kShortWindow, kPeriodWindow, kLongWindow};
  uint32_t periodTotal = 0;
  uint8_t status = 0;
  if (!measurePeriod(setup, &periodTotal, &status)) {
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

uint8_t measurePeriod(const PeriodSetup& setup, uint32_t* periodTotal, uint8_t* status) {
  return withTimeoutRetry([&] { return measurePeriodOnce(setup, periodTotal, status); });
}

uint8_t detectRefreshRate(float* rate) {
  uint16_t minLevel = 0;
  uint16_t maxLevel = 0;
  if (!scanLevels(kScanWindow, &minLevel, &maxLevel)) return 0;
  state.steadyLight = minLevel == 0 || maxLevel / minLevel < kModulationRatio ? 1 : 0;
  uint16_t threshold = state.steadyLight ? 0 : triggerThreshold(minLevel, maxLevel);
  uint8_t result = timeRefresh(threshold, rate);
  if (state.steadyLight) {
    // The period measurement still ran; whatever it left in refreshRate stays there.
    *rate = kDefaultRefreshRate;
    return fail(WARN_NO_REFRESH);
  }
  return result;
}

}  // namespace tqsense
