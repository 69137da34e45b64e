// Control surface of the kernel stand-in, for tests and the simulated instrument: device objects
// backed by driver models, a virtual (or real) millisecond clock, a record of the kernel calls the
// library made, and heap faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// One DeviceIoControl as the driver sees it. The model may write up to outputSize bytes to output.
struct IoRequest {
  uint32_t code;
  const uint8_t* input;
  uint32_t inputSize;
  uint8_t* output;
  uint32_t outputSize;
};

// How the driver completes a request.
struct IoCompletion {
  enum Kind {
    kNow,     // completes at once with `bytes`
    kLater,   // completes with `bytes` after `delayMs` of clock time
    kNever,   // stays pending until cancelled
    kRefuse,  // DeviceIoControl fails at once with `error`
    kFail,    // pending, then completes with `error` after `delayMs`
  };
  Kind kind = kNow;
  uint32_t bytes = 0;
  uint32_t delayMs = 0;
  uint32_t error = 0;

  static IoCompletion now(uint32_t bytes) { return {kNow, bytes, 0, 0}; }
  static IoCompletion later(uint32_t bytes, uint32_t delayMs) {
    return {kLater, bytes, delayMs, 0};
  }
  static IoCompletion never() { return {kNever, 0, 0, 0}; }
  static IoCompletion refuse(uint32_t error) { return {kRefuse, 0, 0, error}; }
  static IoCompletion fail(uint32_t error, uint32_t delayMs = 0) {
    return {kFail, 0, delayMs, error};
  }
};

class DriverModel {
 public:
  virtual ~DriverModel() = default;
  virtual IoCompletion handle(const IoRequest& request) = 0;
};

// Makes `name` (for example "\\\\.\\tqsense20") open onto `model`; nullptr removes it. A name with
// no model fails to open with ERROR_FILE_NOT_FOUND. The model is not owned.
void installDevice(const std::string& name, DriverModel* model);

// Back to a fresh machine: no devices, clock at 0 and virtual, no recorded calls, no heap faults.
// Handles still open are forgotten.
void reset();

// Milliseconds since reset(). Virtual time moves only by waits and Sleep; real time runs.
uint32_t clockMs();
void advanceClock(uint32_t milliseconds);
void setRealTime(bool real);

// Every kernel call since reset() or clearCalls(), one line each, for example
// "CreateFileA \\.\tqsense20 = ok", "DeviceIoControl 0x222059 = pending",
// "WaitForSingleObject 5000 = 258", "CancelIo", "GetOverlappedResult wait = 0 (995)",
// "CloseHandle event", "CloseHandle device", "Sleep 500". Heap calls are not listed.
const std::vector<std::string>& calls();
void clearCalls();

// Misuse of the interface that the real system would punish (an event closed or an OVERLAPPED
// record abandoned while its request is in flight, a wait that would block forever, an unknown
// handle). Empty for a correct caller.
const std::vector<std::string>& violations();

// Number of device and event handles open now.
int openHandles();

// The next `count` HeapAlloc calls after `skip` successful ones return null.
void failHeapAllocations(int count, int skip = 0);
int liveHeapBlocks();
int heapAllocations();
// The sizes the successful HeapAlloc calls since reset() asked for, in order.
const std::vector<size_t>& heapAllocationSizes();

}  // namespace standin
