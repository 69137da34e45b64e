// The control device of the test driver (tqsimdrv.sys), for its serving program and for tests.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tqsim_driver.h"

namespace tqsimdrv {

// NTSTATUS values a driver completes requests with.
constexpr LONG kStatusSuccess = 0;
constexpr LONG kStatusUnsuccessful = static_cast<LONG>(0xC0000001);
constexpr LONG kStatusInvalidDeviceRequest = static_cast<LONG>(0xC0000010);
constexpr LONG kStatusDataError = static_cast<LONG>(0xC000003E);
constexpr LONG kStatusDeviceNotConnected = static_cast<LONG>(0xC000009D);
constexpr LONG kStatusIoTimeout = static_cast<LONG>(0xC00000B5);

// The driver's counts and the events it recorded, as IOCTL_TQSIM_TAKE_LOG hands them out.
struct Log {
  bool taken = false;
  TqsimLog counts = {};
  std::vector<TqsimEvent> events;
};

// A request forwarded to the serving program, with the bytes it carries.
struct Forwarded {
  TqsimForward header = {};
  std::vector<uint8_t> input;
  std::vector<uint8_t> data;  // a host-to-device data stage
};

class Control {
 public:
  Control();
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // False when the driver is not running; GetLastError tells why.
  bool open();
  bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

  bool setNames(ULONG names);
  bool completeAtOnce(uint8_t request, LONG status, ULONG information = 0);
  Log takeLog();
  // Sends a command to the serving program and returns its reply ("" when none came in time).
  std::string command(const std::string& text);

  // The serving program's side: waits until the driver forwards the next request.
  bool nextRequest(Forwarded& request);
  bool answer(ULONG sequence, LONG status, ULONG information, const std::vector<uint8_t>& data);

 private:
  // One request on the control device, cancelled when it takes longer than timeoutMs.
  bool send(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
            DWORD* returned, DWORD timeoutMs = kTimeoutMs);

  static constexpr DWORD kTimeoutMs = 10000;
  HANDLE handle_;
  HANDLE event_;
};

}  // namespace tqsimdrv
