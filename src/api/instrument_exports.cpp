// The exports of the instrument's life cycle: start-up over the kernel driver or over the host's
// serial callbacks, shut-down, and the error of the last call.
#include "api/instrument_state.h"
#include "api/startup.h"

using namespace tqsense;

namespace {

bool acceptable(const SerialCallbacks* callbacks) {
  return callbacks != nullptr && callbacks->structSize == sizeof(SerialCallbacks) &&
         callbacks->beforeRequest != nullptr && callbacks->readBytes != nullptr &&
         callbacks->writeBytes != nullptr;
}

}  // namespace

extern "C" TQ_API uint8_t TQ_CALL TQ_Startup(DeviceInfo* info) {
  return exclusiveCall([&] { return startInstrument(info, 0, nullptr); });
}

extern "C" TQ_API uint8_t TQ_CALL TQ_StartupComm(DeviceInfo* info, SerialCallbacks* callbacks) {
  return exclusiveCall([&] {
    if (!acceptable(callbacks)) return fail(ERR_BAD_ARGUMENT);
    return startInstrument(info, 1, callbacks);
  });
}

extern "C" TQ_API void TQ_CALL TQ_Shutdown(void) {
  exclusiveCall([] {
    if (state.serialMode == 0) {
      closeDevice(state.deviceHandle);
      // Shut-down leaves 0, not the INVALID_HANDLE_VALUE closeDevice left: both mean that no
      // device object is open, and 0 is what hosts have always found here after a shut-down.
      state.deviceHandle = nullptr;
    }
    state.started = 0;
    state.refreshRate = 0.0f;
    return uint8_t{1};
  });
}

// The one export that runs during another call too: it changes nothing, and it is how a host
// callback, or another thread, learns why the call it made was refused.
extern "C" TQ_API uint32_t TQ_CALL TQ_GetDetailedError(uint8_t* isSystemError) {
  bool refused = refusedOnThisThread();
  if (isSystemError != nullptr) *isSystemError = refused ? 1 : state.lastErrorIsSystem;
  return refused ? static_cast<uint32_t>(ERROR_BUSY) : state.lastError;
}
