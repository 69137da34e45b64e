// Start-up of the instrument and its device object.
#pragma once

#include <cstdint>

#include "api/tqsense.h"
#include "platform/kernel.h"

namespace tqsense {

// The common start-up sequence. `serialMode` and `callbacks` choose the link, once the call has
// passed its checks.
uint8_t startInstrument(DeviceInfo* info, uint32_t serialMode, const SerialCallbacks* callbacks);
uint8_t openDevice();
uint8_t closeDevice(HANDLE handle);
uint8_t resetInstrument();
uint8_t readStatus();
uint8_t sendConfigChunk(const uint8_t piece[8]);

}  // namespace tqsense
