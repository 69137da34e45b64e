// The two start-up exports: over the kernel driver, or over the host's serial callbacks.
#include "api/instrument_state.h"
#include "api/startup.h"

using namespace tqsense;

namespace {

bool acceptable(const SerialCallbacks* callbacks) {
  return callbacks != nullptr && callbacks->structSize == sizeof(SerialCallbacks) &&
         callbacks->beforeRequest != nullptr && callbacks->readBytes != nullptr &&
         callbacks->writeBytes != nullptr;
}

// The link is chosen only for a start-up that will run: a refused call leaves the link of a
// running instrument alone.
bool willRun(const DeviceInfo* info) {
  return info != nullptr && state.started == 0;
}

}  // namespace

extern "C" TQ_API uint8_t TQ_CALL TQ_Startup(DeviceInfo* info) {
  if (willRun(info)) state.serialMode = 0;
  return startInstrument(info);
}

extern "C" TQ_API uint8_t TQ_CALL TQ_StartupComm(DeviceInfo* info, SerialCallbacks* callbacks) {
  if (!acceptable(callbacks)) return fail(ERR_BAD_ARGUMENT);
  if (willRun(info)) {
    state.serialMode = 1;
    state.serialCallbacks = callbacks;
  }
  return startInstrument(info);
}
