// The process-wide record of everything the library knows about its one instrument, and the
// error channel every operation reports through.
#pragma once

#include <cstdint>

#include "api/tqsense.h"
#include "platform/kernel.h"
#include "tqsense_wire.h"

namespace tqsense {

using namespace tqwire;  // the device objects' names

constexpr float kDefaultRefreshRate = 60.0f;
constexpr uint32_t kRequestTimeoutMs = 5000;

typedef float CalibrationSet[3][9];

struct InstrumentState {
  // Link and life cycle.
  HANDLE deviceHandle = INVALID_HANDLE_VALUE;
  uint8_t secondaryDevice = 1;
  uint32_t serialMode = 0;
  const SerialCallbacks* serialCallbacks = nullptr;
  uint8_t started = 0;

  // Error reporting.
  uint32_t lastError = 0;
  uint8_t lastErrorIsSystem = 0;

  // Measurement.
  float refreshRate = 0.0f;
  uint8_t steadyLight = 0;
  uint32_t lastEdgeTime[8] = {};
  uint32_t firstEdgeTime[8] = {};
  uint32_t pulseTotal[8] = {};
  uint32_t previousPulseTotal[8] = {};

  // Calibration and identity.
  CalibrationSet baseMatrix = {};
  CalibrationSet baseCorrection = {};
  CalibrationSet steadyMatrix = {};
  CalibrationSet steadyCorrection = {};
  uint8_t extendedCalibration = 0;
  uint16_t calibrationVersion = 0;
  uint8_t serialNumber[8] = {};
  uint16_t modelCode = 0;

  // Serial link stores.
  uint8_t serialFrame[252] = {};
  uint8_t replyHeader[8] = {};
  uint8_t replyData[248] = {};
  uint32_t replyLength = 0;
  uint32_t replyCursor = 0;  // next byte of replyData that bulkRead hands out
};

extern InstrumentState state;

inline void clearError() {
  state.lastError = 0;
  state.lastErrorIsSystem = 0;
}
// Records one of the library's own codes and gives the result of a failed operation, 0.
inline uint8_t fail(uint32_t code) {
  state.lastError = code;
  state.lastErrorIsSystem = 0;
  return 0;
}
// Records a code the library did not make (the system's, or a host callback's status), and gives 0.
inline uint8_t failSystem(uint32_t code) {
  state.lastError = code;
  state.lastErrorIsSystem = 1;
  return 0;
}
inline bool isWarning(uint32_t code) {
  return code >= TQ_FIRST_WARNING;
}
inline bool hasDevice(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// One call of the library at a time: enterCall marks a call running and says whether none was,
// leaveCall ends it.
bool enterCall();
void leaveCall();
// A call refused because another was running. The refusal is kept for the refusing thread alone:
// the error fields of the state belong to the running call, which reads them while it runs.
uint8_t refuseCall();
// Whether the last call made on this thread was refused (while no call of its own runs since).
bool refusedOnThisThread();

// Runs the work of an export unless another call of the library is running: a call from inside a
// host callback, or from another thread meanwhile, is refused at once with ERROR_BUSY and changes
// nothing in the state, so no caller can change the stores or the error under a running request.
template <typename Work>
uint8_t exclusiveCall(Work work) {
  if (!enterCall()) return refuseCall();
  uint8_t result = work();
  leaveCall();
  return result;
}

}  // namespace tqsense
