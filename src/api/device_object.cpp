// The device object of the driver link: opened at start-up, closed at shut-down.
#include "api/instrument_state.h"
#include "api/startup.h"

namespace tqsense {
namespace {

HANDLE openByName(const char* name) {
  return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

uint8_t openDevice() {
  // A failed start-up leaves its handle open; it is not to be lost to the new one.
  if (hasDevice(state.deviceHandle)) closeDevice(state.deviceHandle);
  clearError();
  state.deviceHandle = openByName(kPrimaryDeviceName);
  state.secondaryDevice = state.deviceHandle == INVALID_HANDLE_VALUE ? 1 : 0;
  if (state.secondaryDevice == 0) return 1;
  state.deviceHandle = openByName(kSecondaryDeviceName);
  if (state.deviceHandle == INVALID_HANDLE_VALUE) return failSystem(GetLastError());
  return 1;
}

uint8_t closeDevice(HANDLE handle) {
  clearError();
  uint8_t result = 1;
  if (hasDevice(handle)) {
    CloseHandle(handle);  // its result changes nothing: the handle is gone either way
  } else {
    result = fail(ERR_NOT_STARTED);
  }
  state.deviceHandle = INVALID_HANDLE_VALUE;
  return result;
}

}  // namespace tqsense
