// The two link operations. Both clear the error fields when they start and dispatch on serialMode:
// the kernel driver (driver_link.cpp) or the host's serial callbacks (serial_link.cpp).
#pragma once

#include <cstdint>

#include "link/control_request.h"
#include "platform/kernel.h"

namespace tqsense {

constexpr int kRequestAttempts = 2;

// CMD_MEASURE and CMD_MEASURE_PERIOD carry their long window at bytes 6-7 of the data stage.
constexpr uint32_t kLongWindowAt = 6;

// Milliseconds a measurement request may take before its first reply, on top of the time-out of
// every read: what the instrument needs to measure (for CMD_MEASURE also its long window, which it
// may wait for the trigger), for CMD_MEASURE, CMD_SCAN_LEVELS and CMD_MEASURE_PERIOD; 0 for the
// rest. `parameter` is the request's 24-bit parameter in microseconds.
uint32_t answerAllowanceMs(uint8_t request, uint32_t parameter, uint16_t longWindow);

// What controlTransfer's callers expect of the reply's data. The measurement requests give the
// number of bytes their packets hold in all: over the serial link, where the whole answer arrives
// with the request, a reply of another length is a bad reply. Every other caller judges
// `bytesReturned` itself.
constexpr uint32_t kAnyReply = 0xFFFFFFFF;

uint8_t controlTransfer(HANDLE device, const ControlRequest* request, uint8_t* data,
                        uint32_t length, uint32_t timeoutMs, uint32_t* bytesReturned,
                        uint32_t expectedReply = kAnyReply);
uint8_t bulkRead(HANDLE device, uint8_t* packet, uint32_t size, uint32_t timeoutMs,
                 uint32_t* bytesReturned);

uint8_t driverControlTransfer(HANDLE device, const ControlRequest* request, uint8_t* data,
                              uint32_t length, uint32_t timeoutMs, uint32_t* bytesReturned);
uint8_t driverBulkRead(HANDLE device, uint8_t* packet, uint32_t size, uint32_t timeoutMs,
                       uint32_t* bytesReturned);
uint8_t serialControlTransfer(const ControlRequest* request, uint8_t* data, uint32_t length,
                              uint32_t expectedReply, uint32_t* bytesReturned);
uint8_t serialBulkRead(uint8_t* packet, uint32_t size, uint32_t* bytesReturned);

}  // namespace tqsense
