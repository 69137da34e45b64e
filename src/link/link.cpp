#include "link/link.h"

#include "api/instrument_state.h"

namespace tqsense {
namespace {

// The driver's waits allow 256 times the measurement time, as the instrument's driver interface has
// always been given them. Over the serial line the instrument answers as soon as its measurement
// has ended, so its own time is allowed: a line that went silent is noticed after the read's 5 s.
constexpr uint32_t kDriverAllowanceFactor = 256;

}  // namespace

uint32_t answerAllowanceMs(uint8_t request, uint32_t parameter, uint16_t longWindow) {
  uint32_t factor = state.serialMode == 1 ? 1 : kDriverAllowanceFactor;
  uint32_t measuring = parameter * factor / 1000;  // parameter < 2^24: the product fits
  switch (request) {
    case CMD_MEASURE:
      return longWindow / 1000u + measuring;
    case CMD_SCAN_LEVELS:
    case CMD_MEASURE_PERIOD:
      return measuring;
    default:
      return 0;
  }
}

uint8_t controlTransfer(HANDLE device, const ControlRequest* request, uint8_t* data,
                        uint32_t length, uint32_t timeoutMs, uint32_t* bytesReturned,
                        uint32_t expectedReply) {
  clearError();
  if (state.serialMode == 1) {
    return serialControlTransfer(request, data, length, expectedReply, bytesReturned);
  }
  return driverControlTransfer(device, request, data, length, timeoutMs, bytesReturned);
}

uint8_t bulkRead(HANDLE device, uint8_t* packet, uint32_t size, uint32_t timeoutMs,
                 uint32_t* bytesReturned) {
  clearError();
  if (state.serialMode == 1) return serialBulkRead(packet, size, bytesReturned);
  return driverBulkRead(device, packet, size, timeoutMs, bytesReturned);
}

}  // namespace tqsense
