// The kernel services on POSIX systems. The instrument's device objects are USB devices reached
// through libusb (usb_device.cpp), and the overlapped requests of its driver interface are carried
// as USB transfers (usb_transfer.cpp); events belong to those requests. The clock, Sleep and the
// heap are the system's own; nothing is recorded and nothing grows.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/kernel.h"
#include "platform/posix/kernel_objects.h"

namespace {

thread_local DWORD lastError = 0;

BOOL refuse(DWORD error) {
  lastError = error;
  return FALSE;
}

template <typename Object>
Object* objectOf(HANDLE handle, ObjectKind kind) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  Object* object = static_cast<Object*>(handle);
  return object->kind == kind ? object : nullptr;
}

UsbDevice* deviceOf(HANDLE handle) {
  return objectOf<UsbDevice>(handle, ObjectKind::kDevice);
}

Event* eventOf(HANDLE handle) {
  return objectOf<Event>(handle, ObjectKind::kEvent);
}

}  // namespace

void setLastError(DWORD error) {
  lastError = error;
}

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  return openUsbDevice(name);
}

BOOL CloseHandle(HANDLE handle) {
  if (UsbDevice* device = deviceOf(handle)) {
    closeUsbDevice(device);
    return TRUE;
  }
  Event* event = eventOf(handle);
  if (event == nullptr) return refuse(ERROR_INVALID_HANDLE);
  if (event->transfer != nullptr) {  // its request must end before the record goes
    cancelRequest(event->device);
    awaitRequest(event, INFINITE);
  }
  delete event;
  return TRUE;
}

BOOL DeviceIoControl(HANDLE handle, DWORD code, void* input, DWORD inputSize, void* output,
                     DWORD outputSize, DWORD*, OVERLAPPED* overlapped) {
  UsbDevice* device = deviceOf(handle);
  if (device == nullptr) return refuse(ERROR_INVALID_HANDLE);
  return submitRequest(device, code, input, inputSize, output, outputSize, overlapped);
}

HANDLE CreateEventA(void*, BOOL, BOOL initialState, LPCSTR) {
  Event* event = new (std::nothrow) Event;
  if (event == nullptr) {
    lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  event->signalled = initialState != FALSE;
  return event;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Event* event = eventOf(handle);
  if (event == nullptr) {
    lastError = ERROR_INVALID_HANDLE;
    return WAIT_FAILED;
  }
  return awaitRequest(event, milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
  Event* event = overlapped == nullptr ? nullptr : eventOf(overlapped->hEvent);
  if (deviceOf(handle) == nullptr || event == nullptr) return refuse(ERROR_INVALID_HANDLE);
  if (wait) awaitRequest(event, INFINITE);
  return requestResult(event, bytes);
}

BOOL CancelIo(HANDLE handle) {
  UsbDevice* device = deviceOf(handle);
  if (device == nullptr) return refuse(ERROR_INVALID_HANDLE);
  cancelRequest(device);
  return TRUE;
}

DWORD GetLastError() {
  return lastError;
}

// Sleeps the whole time, resuming for the time left when a signal interrupts the sleep.
void Sleep(DWORD milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Milliseconds of the monotonic clock, wrapping at 2^32 like the Windows tick count.
DWORD GetTickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

HANDLE GetProcessHeap() {
  static int heap;
  return &heap;
}

void* HeapAlloc(HANDLE, DWORD, size_t bytes) {
  return std::malloc(bytes == 0 ? 1 : bytes);
}

BOOL HeapFree(HANDLE, DWORD, void* block) {
  std::free(block);
  return TRUE;
}
