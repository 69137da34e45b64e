// The driver interface's two I/O control requests carried over USB, as overlapped requests:
// kIoctlControlRequest as a control transfer on endpoint 0 (the ControlRequest record is the setup
// packet's fields), kIoctlBulkRead as the read of one packet from the IN endpoint. A request is
// submitted to libusb and runs while its waiter drives libusb's events; libusb is given no
// time-out of its own (its 0 means none), as the wait bounds each request and a request that ran
// out is cancelled by the caller, which then waits for it to end.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/kernel_objects.h"
#include "tqsense_wire.h"

namespace {

constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr size_t kSetupRecordSize = 10;

DWORD transferCode(int status) {
  switch (status) {
    case usb::kTransferCompleted:
      return 0;
    case usb::kTransferCancelled:
      return ERROR_OPERATION_ABORTED;
    case usb::kTransferStall:
      return EPIPE;
    case usb::kTransferNoDevice:
      return ENODEV;
    case usb::kTransferOverflow:
      return EOVERFLOW;
    case usb::kTransferTimedOut:
      return ETIMEDOUT;
    default:
      return EIO;
  }
}

// libusb's completion of a request: the outcome goes to its OVERLAPPED record, a control
// request's received bytes to the caller's buffer, and the event is signalled.
void finished(usb::Transfer* transfer) {
  Event* event = static_cast<Event*>(transfer->user_data);
  DWORD code = transferCode(transfer->status);
  DWORD bytes = static_cast<DWORD>(transfer->actual_length);
  if (!event->bulk) {
    if (code == 0 && event->received != nullptr) {
      std::memcpy(event->received, transfer->buffer + usb::kControlSetupSize, bytes);
    }
    std::free(transfer->buffer);
  }
  event->overlapped->Internal = code;
  event->overlapped->InternalHigh = bytes;
  usb::library()->free_transfer(transfer);
  event->transfer = nullptr;
  event->device->inFlight = nullptr;
  event->completed = 1;
  event->signalled = true;
}

// A control transfer of the record with its data stage: the setup packet, then the bytes to send
// or the space for those received.
bool fillControl(usb::Transfer* transfer, Event* event, const uint8_t* record, uint8_t* stage,
                 DWORD length) {
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(usb::kControlSetupSize + length));
  if (buffer == nullptr) return false;
  bool toHost = record[0] == 1;
  buffer[0] = static_cast<uint8_t>(record[0] * 128 + record[1] * 32 + record[2]);
  buffer[1] = record[4];
  std::memcpy(buffer + 2, record + 6, 4);  // value and index, least significant byte first
  buffer[6] = static_cast<uint8_t>(length);
  buffer[7] = static_cast<uint8_t>(length >> 8);
  if (!toHost && length > 0) std::memcpy(buffer + usb::kControlSetupSize, stage, length);
  transfer->endpoint = 0;
  transfer->type = usb::kTypeControl;
  transfer->buffer = buffer;
  transfer->length = static_cast<int>(usb::kControlSetupSize + length);
  event->received = toHost ? stage : nullptr;
  event->bulk = false;
  return true;
}

void fillRead(usb::Transfer* transfer, Event* event, const UsbDevice* device, uint8_t* packet,
              DWORD size) {
  transfer->endpoint = device->inEndpoint;
  transfer->type = device->inEndpointType;
  transfer->buffer = packet;
  transfer->length = static_cast<int>(size);
  event->received = nullptr;
  event->bulk = true;
}

BOOL refuse(DWORD error) {
  setLastError(error);
  return FALSE;
}

uint64_t nowMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

BOOL submitRequest(UsbDevice* device, DWORD code, void* input, DWORD inputSize, void* output,
                   DWORD outputSize, OVERLAPPED* overlapped) {
  Event* event = overlapped == nullptr ? nullptr : static_cast<Event*>(overlapped->hEvent);
  if (event == nullptr || event->kind != ObjectKind::kEvent || event->transfer != nullptr) {
    return refuse(ERROR_INVALID_PARAMETER);
  }
  if (device->inFlight != nullptr) return refuse(ERROR_BUSY);
  bool control = code == tqwire::kIoctlControlRequest;
  if (!control && code != tqwire::kIoctlBulkRead) return refuse(ERROR_INVALID_FUNCTION);
  // A data stage's length is the setup packet's 16-bit wLength.
  if (control && (input == nullptr || inputSize != kSetupRecordSize || outputSize > 0xFFFF)) {
    return refuse(ERROR_INVALID_PARAMETER);
  }
  const usb::Library& lib = *usb::library();
  usb::Transfer* transfer = lib.alloc_transfer(0);
  if (transfer == nullptr) return refuse(ERROR_NOT_ENOUGH_MEMORY);
  uint8_t* stage = static_cast<uint8_t*>(output);
  if (!control) {
    fillRead(transfer, event, device, stage, outputSize);
  } else if (!fillControl(transfer, event, static_cast<const uint8_t*>(input), stage, outputSize)) {
    lib.free_transfer(transfer);
    return refuse(ERROR_NOT_ENOUGH_MEMORY);
  }
  transfer->dev_handle = device->handle;
  transfer->flags = 0;
  transfer->timeout = 0;
  transfer->callback = finished;
  transfer->user_data = event;
  overlapped->Internal = ERROR_IO_PENDING;
  overlapped->InternalHigh = 0;
  event->device = device;
  event->overlapped = overlapped;
  event->signalled = false;
  event->completed = 0;
  int submitted = lib.submit_transfer(transfer);
  if (submitted != usb::kSuccess) {
    if (control) std::free(transfer->buffer);
    lib.free_transfer(transfer);
    return refuse(systemCode(submitted));
  }
  event->transfer = transfer;
  device->inFlight = event;
  return refuse(ERROR_IO_PENDING);
}

bool awaitRequest(Event* event, DWORD milliseconds) {
  if (event->signalled) return true;
  if (event->transfer == nullptr) return false;  // nothing under way will signal it
  const usb::Library& lib = *usb::library();
  uint64_t deadline = nowMicros() + uint64_t{milliseconds} * 1000u;
  while (event->completed == 0) {
    timeval step{1, 0};
    if (milliseconds != INFINITE) {
      uint64_t now = nowMicros();
      if (now >= deadline) return false;
      uint64_t left = deadline - now;
      step.tv_sec = static_cast<time_t>(left / 1000000u);
      step.tv_usec = static_cast<suseconds_t>(left % 1000000u);
    }
    lib.handle_events_timeout_completed(event->device->context, &step, &event->completed);
  }
  return true;
}

void cancelRequest(UsbDevice* device) {
  if (device->inFlight != nullptr) usb::library()->cancel_transfer(device->inFlight->transfer);
}

BOOL requestResult(Event* event, DWORD* bytes) {
  if (!event->signalled || event->overlapped == nullptr) return refuse(ERROR_IO_INCOMPLETE);
  DWORD code = static_cast<DWORD>(event->overlapped->Internal);
  if (code != 0) {
    // A stalled IN endpoint stays halted until it is cleared: the next read may then succeed.
    if (code == EPIPE && event->bulk) {
      usb::library()->clear_halt(event->device->handle, event->device->inEndpoint);
    }
    return refuse(code);
  }
  *bytes = static_cast<DWORD>(event->overlapped->InternalHigh);
  return TRUE;
}
