#include "link/link.h"

#include "api/instrument_state.h"

namespace tqsense {

uint8_t controlTransfer(HANDLE device, const ControlRequest* request, uint8_t* data,
                        uint32_t length, uint32_t timeoutMs, uint32_t* bytesReturned) {
  clearError();
  if (state.serialMode == 1) return serialControlTransfer(request, data, length, bytesReturned);
  return driverControlTransfer(device, request, data, length, timeoutMs, bytesReturned);
}

uint8_t bulkRead(HANDLE device, uint8_t* packet, uint32_t size, uint32_t timeoutMs,
                 uint32_t* bytesReturned) {
  clearError();
  if (state.serialMode == 1) return serialBulkRead(packet, size, bytesReturned);
  return driverBulkRead(device, packet, size, timeoutMs, bytesReturned);
}

}  // namespace tqsense
