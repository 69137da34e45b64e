// The two link operations. Both clear the error fields when they start and dispatch on serialMode:
// the kernel driver (driver_link.cpp) or the host's serial callbacks (serial_link.cpp).
#pragma once

#include <cstdint>

#include "link/control_request.h"
#include "platform/kernel.h"

namespace tqsense {

constexpr DWORD kIoctlControlRequest = 0x222059;
constexpr DWORD kIoctlBulkRead = 0x22204E;
constexpr int kRequestAttempts = 2;

uint8_t controlTransfer(HANDLE device, const ControlRequest* request, uint8_t* data,
                        uint32_t length, uint32_t timeoutMs, uint32_t* bytesReturned);
uint8_t bulkRead(HANDLE device, uint8_t* packet, uint32_t size, uint32_t timeoutMs,
                 uint32_t* bytesReturned);

uint8_t driverControlTransfer(HANDLE device, const ControlRequest* request, uint8_t* data,
                              uint32_t length, uint32_t timeoutMs, uint32_t* bytesReturned);
uint8_t driverBulkRead(HANDLE device, uint8_t* packet, uint32_t size, uint32_t timeoutMs,
                       uint32_t* bytesReturned);
uint8_t serialControlTransfer(const ControlRequest* request, uint8_t* data, uint32_t length,
                              uint32_t* bytesReturned);
uint8_t serialBulkRead(uint8_t* packet, uint32_t size, uint32_t* bytesReturned);

}  // namespace tqsense
