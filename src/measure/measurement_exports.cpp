// The measurement exports: raw readings, the refresh rate, and X, Y, Z. Each runs alone, makes its
// checks in the order the interface gives (started, arguments, refresh rate) and then measures.
#include "api/instrument_state.h"
#include "measure/measure.h"

using namespace tqsense;

namespace {

uint8_t getReadings(uint32_t duration, uint32_t* counts, uint32_t* ticks, uint8_t freeRunning) {
  if (state.started == 0) return fail(ERR_NOT_STARTED);
  if (counts == nullptr || ticks == nullptr || duration == 0) return fail(ERR_BAD_ARGUMENT);
  // Free-running readings need no refresh rate; they give the later synchronised measurements the
  // default only when none is known, so that a measured rate stays.
  if (freeRunning != 0) {
    if (state.refreshRate == 0.0f) state.refreshRate = kDefaultRefreshRate;
  } else if (state.refreshRate == 0.0f) {
    return fail(ERR_NO_REFRESH_RATE);
  }
  return measureChannels(duration, counts, ticks, freeRunning);
}

// Runs the full eight-channel measurement into local arrays and hands out channel 0 only.
uint8_t getRawUnfiltered(uint16_t duration, uint32_t* count) {
  if (state.started == 0) return fail(ERR_NOT_STARTED);
  if (count == nullptr || duration == 0) return fail(ERR_BAD_ARGUMENT);
  if (state.refreshRate == 0.0f) return fail(ERR_NO_REFRESH_RATE);
  uint32_t counts[8];
  uint32_t ticks[8];
  uint8_t result = getReadings(duration, counts, ticks, 0);
  // The result code is returned as it is, but *count is written only when readings were delivered;
  // otherwise it keeps the caller's value.
  if (readingsDelivered(result)) *count = counts[0];
  return result;
}

// Needs no earlier rate, since this call establishes it. In steady light *rate still receives the
// default rate although the call ends with WARN_NO_REFRESH.
uint8_t getRefreshRate(float* rate) {
  if (state.started == 0) return fail(ERR_NOT_STARTED);
  if (rate == nullptr) return fail(ERR_BAD_ARGUMENT);
  return detectRefreshRate(rate);
}

uint8_t getXYZEx(uint16_t duration, float* x, float* y, float* z, uint8_t applyCorrection) {
  if (state.started == 0) return fail(ERR_NOT_STARTED);
  if (x == nullptr || y == nullptr || z == nullptr || duration == 0) return fail(ERR_BAD_ARGUMENT);
  if (state.refreshRate == 0.0f) return fail(ERR_NO_REFRESH_RATE);
  return measureXYZ(duration, applyCorrection, x, y, z);
}

}  // namespace

// The checks run inside exclusiveCall, so a call nested in a serial callback is turned away before
// getReadings can change the stored rate.
extern "C" TQ_API uint8_t TQ_CALL TQ_GetReadings(uint32_t duration, uint32_t* counts,
                                                 uint32_t* ticks, uint8_t freeRunning) {
  return exclusiveCall([&] { return getReadings(duration, counts, ticks, freeRunning); });
}

extern "C" TQ_API uint8_t TQ_CALL TQ_GetRawUnfiltered(uint16_t duration, uint32_t* count) {
  return exclusiveCall([&] { return getRawUnfiltered(duration, count); });
}

extern "C" TQ_API uint8_t TQ_CALL TQ_GetRefreshRate(float* rate) {
  return exclusiveCall([&] { return getRefreshRate(rate); });
}

extern "C" TQ_API uint8_t TQ_CALL TQ_GetXYZEx(uint16_t duration, float* x, float* y, float* z,
                                              uint8_t applyCorrection) {
  return exclusiveCall([&] { return getXYZEx(duration, x, y, z, applyCorrection); });
}

// Same path as TQ_GetXYZEx with applyCorrection 1.
extern "C" TQ_API uint8_t TQ_CALL TQ_GetXYZ(uint16_t duration, float* x, float* y, float* z) {
  return exclusiveCall([&] { return getXYZEx(duration, x, y, z, 1); });
}
