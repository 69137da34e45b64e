// The kernel services on POSIX systems. There is no instrument driver here, so a device object
// never opens (the code Windows gives when the driver is not installed) and the overlapped
// request calls, which need an open device, are never reached. The clock, Sleep and the heap are
// the system's own; nothing is recorded and nothing grows.
#include <time.h>

#include <cerrno>
#include <cstdlib>

#include "platform/kernel.h"

namespace {

thread_local DWORD lastError = 0;

BOOL refuse(DWORD error) {
  lastError = error;
  return FALSE;
}

}  // namespace

HANDLE CreateFileA(LPCSTR, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  lastError = ERROR_FILE_NOT_FOUND;
  return INVALID_HANDLE_VALUE;
}

BOOL CloseHandle(HANDLE) {
  return refuse(ERROR_INVALID_HANDLE);
}

BOOL DeviceIoControl(HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD*, OVERLAPPED*) {
  return refuse(ERROR_INVALID_HANDLE);
}

HANDLE CreateEventA(void*, BOOL, BOOL, LPCSTR) {
  lastError = ERROR_INVALID_HANDLE;
  return nullptr;
}

DWORD WaitForSingleObject(HANDLE, DWORD) {
  lastError = ERROR_INVALID_HANDLE;
  return WAIT_FAILED;
}

BOOL GetOverlappedResult(HANDLE, OVERLAPPED*, DWORD*, BOOL) {
  return refuse(ERROR_INVALID_HANDLE);
}

BOOL CancelIo(HANDLE) {
  return refuse(ERROR_INVALID_HANDLE);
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
