// The subset of the Windows kernel interface that the library calls, for builds without Windows.
// Values of the constants are the system's documented ones, so that recorded codes read the same.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* HANDLE;
// Exactly 32 bits: an unsigned long would have 64 on common 64-bit POSIX systems, and tick counts
// would no longer wrap at 2^32.
typedef uint32_t DWORD;
typedef int BOOL;
typedef const char* LPCSTR;

#define TRUE 1
#define FALSE 0
// All bits set, not null. CreateFileA reports failure with this value but CreateEventA with
// nullptr, so the two results need different tests.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_IO_INCOMPLETE = 996;
constexpr DWORD ERROR_IO_PENDING = 997;

// The POSIX calls ignore this record and fail at once, so no request is ever pending on it.
struct OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, void* security, DWORD disposition,
                   DWORD flags, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
BOOL DeviceIoControl(HANDLE device, DWORD code, void* input, DWORD inputSize, void* output,
                     DWORD outputSize, DWORD* bytesReturned, OVERLAPPED* overlapped);
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetOverlappedResult(HANDLE device, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait);
BOOL CancelIo(HANDLE device);
DWORD GetLastError();
void Sleep(DWORD milliseconds);
// Elapsed time must be an unsigned difference to survive the wrap: 0x00000010 - 0xFFFFFFF0 gives
// 32 ms.
DWORD GetTickCount();
HANDLE GetProcessHeap();
// The POSIX version ignores heap and flags, so no flag can make it zero the block. A size of 0
// still allocates one byte.
void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, void* block);
