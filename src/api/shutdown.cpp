// Shut-down and error reporting: the exports that need no instrument.
#include "api/instrument_state.h"
#include "api/startup.h"

namespace tqsense {

// Closes the driver link's device object and resets the life-cycle state; over the serial link,
// shut-down skips the close and so keeps the recorded error.
uint8_t closeDevice(HANDLE handle) {
  clearError();
  uint8_t result = 1;
  if (hasDevice(handle)) {
    CloseHandle(handle);
  } else {
    setError(ERR_NOT_STARTED, 0);
    result = 0;
  }
  state.deviceHandle = INVALID_HANDLE_VALUE;
  return result;
}

}  // namespace tqsense

using namespace tqsense;

extern "C" TQ_API void TQ_CALL TQ_Shutdown(void) {
  if (state.serialMode == 0) {
    closeDevice(state.deviceHandle);
    // Replaces the INVALID_HANDLE_VALUE that closeDevice stored; hasDevice takes either as no
    // device.
    state.deviceHandle = nullptr;
  }
  // While this is 1, startInstrument refuses with WARN_ALREADY_STARTED.
  state.started = 0;
  state.refreshRate = 0.0f;
}

extern "C" TQ_API uint32_t TQ_CALL TQ_GetDetailedError(uint8_t* isSystemError) {
  if (isSystemError != nullptr) *isSystemError = state.lastErrorIsSystem;
  return state.lastError;
}
