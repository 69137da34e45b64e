// Requests through the instrument's kernel driver: overlapped I/O control requests, each attempt
// bounded by its time-out, two attempts at most.
#include "api/instrument_state.h"
#include "link/link.h"

namespace tqsense {
namespace {

enum AttemptOutcome { kDone, kTryAgain };

// One overlapped request with its own event. Records a failure in the error fields and says
// whether another attempt may follow; `result` is 1 only for a completed, successful request.
AttemptOutcome attempt(HANDLE device, DWORD code, void* input, DWORD inputSize, void* output,
                       DWORD outputSize, uint32_t timeoutMs, uint32_t* bytesReturned,
                       uint8_t* result) {
  *result = 0;
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event;
  DWORD bytes = 0;
  AttemptOutcome outcome = kTryAgain;
  BOOL sent =
      DeviceIoControl(device, code, input, inputSize, output, outputSize, &bytes, &overlapped);
  if (sent || GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(event, timeoutMs) == WAIT_TIMEOUT) {
      CancelIo(device);
      // The system owns the buffers and the record until the cancelled request has completed.
      GetOverlappedResult(device, &overlapped, &bytes, TRUE);
      fail(ERR_TIMEOUT);
    } else {
      *result = GetOverlappedResult(device, &overlapped, &bytes, TRUE) ? 1 : 0;
      if (*result == 1) {
        *bytesReturned = bytes;
      } else {
        failSystem(GetLastError());
      }
      outcome = kDone;
    }
  } else {
    failSystem(GetLastError());
  }
  CloseHandle(event);
  return outcome;
}

uint8_t transfer(HANDLE device, DWORD code, void* input, DWORD inputSize, void* output,
                 DWORD outputSize, uint32_t timeoutMs, uint32_t* bytesReturned) {
  if (!hasDevice(device)) return fail(ERR_NOT_STARTED);
  uint8_t result = 0;
  for (int i = 0; i < kRequestAttempts; ++i) {
    if (attempt(device, code, input, inputSize, output, outputSize, timeoutMs, bytesReturned,
                &result) == kDone) {
      break;
    }
  }
  return result;
}

}  // namespace

uint8_t driverControlTransfer(HANDLE device, const ControlRequest* request, uint8_t* data,
                              uint32_t length, uint32_t timeoutMs, uint32_t* bytesReturned) {
  ControlRequest record = *request;
  return transfer(device, kIoctlControlRequest, &record, sizeof record,
                  length == 0 ? nullptr : data, length, timeoutMs, bytesReturned);
}

uint8_t driverBulkRead(HANDLE device, uint8_t* packet, uint32_t size, uint32_t timeoutMs,
                       uint32_t* bytesReturned) {
  uint8_t pipe[4] = {0, 0, 0, 0};
  return transfer(device, kIoctlBulkRead, pipe, sizeof pipe, packet, size, timeoutMs,
                  bytesReturned);
}

}  // namespace tqsense
