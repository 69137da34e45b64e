// Requests through the host's serial callbacks. Not carried yet: every request fails cleanly.
#include "api/instrument_state.h"
#include "link/link.h"

namespace tqsense {

uint8_t serialControlTransfer(const ControlRequest*, uint8_t*, uint32_t, uint32_t*) {
  setError(ERR_NOT_STARTED, 0);
  return 0;
}

uint8_t serialBulkRead(uint8_t*, uint32_t, uint32_t*) {
  setError(ERR_NOT_STARTED, 0);
  return 0;
}

}  // namespace tqsense
