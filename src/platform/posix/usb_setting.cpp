// Parses TQSENSE_USB. Each ID is one to four hex digits; nothing else may follow.
#include "platform/posix/usb_setting.h"

#include <cstring>

namespace {

// Reads one to four hex digits at *text into *value, advancing *text past them.
bool readHex16(const char** text, uint16_t* value) {
  uint32_t v = 0;
  int digits = 0;
  for (const char* p = *text;; ++p, ++digits) {
    char c = *p;
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) break;
    if (digits == 4) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  if (digits == 0) return false;
  *text += digits;
  *value = static_cast<uint16_t>(v);
  return true;
}

bool readIds(const char** text, UsbIds* ids) {
  if (!readHex16(text, &ids->vendor) || **text != ':') return false;
  ++*text;
  return readHex16(text, &ids->product);
}

}  // namespace

UsbSetting parseUsbSetting(const char* text) {
  UsbSetting setting;
  setting.present = text != nullptr;
  if (!setting.present || !readIds(&text, &setting.primary)) return setting;
  static const char kSecondary[] = ",secondary=";
  if (std::strncmp(text, kSecondary, sizeof kSecondary - 1) == 0) {
    text += sizeof kSecondary - 1;
    if (!readIds(&text, &setting.secondary)) return setting;
    setting.hasSecondary = true;
  }
  if (*text != '\0') return setting;
  setting.valid = true;
  return setting;
}
