// TQSENSE_USB, the setting that names the instrument's USB IDs: VID:PID[,secondary=VID:PID], hex.
#pragma once

#include <stdint.h>

struct UsbIds {
  uint16_t vendor = 0;
  uint16_t product = 0;
};

struct UsbSetting {
  bool present = false;  // the variable is set
  bool valid = false;    // and well formed
  UsbIds primary;
  bool hasSecondary = false;
  UsbIds secondary;
};

// `text` is the variable's value, nullptr when it is not set.
UsbSetting parseUsbSetting(const char* text);
