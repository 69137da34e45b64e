// Start-up and shut-down of the instrument.
#pragma once

#include <cstdint>

#include "api/tqsense.h"
#include "platform/kernel.h"

namespace tqsense {

uint8_t startInstrument(DeviceInfo* info);
uint8_t openDevice();
uint8_t closeDevice(HANDLE handle);
uint8_t resetInstrument();
uint8_t readStatus();
uint8_t sendConfigChunk(const uint8_t piece[8]);
void descrambleImage(const uint8_t* stored, uint8_t* output, uint32_t length);

}  // namespace tqsense
