/* A host built as Visual C++ builds them: the Microsoft C ABI, linked by a link.exe-compatible
 * linker with its defaults (for 32-bit x86 that includes /SAFESEH) against the installed
 * tqsense.lib. It needs no SDK and no C runtime: the few KERNEL32.dll functions it calls are
 * declared here, and its import library is made from kernel32.def. It measures the instrument on
 * COM9 over its own serial callbacks, prints the refresh rate and X, Y, Z, and exits with 0 when
 * every call succeeded. */
#include <tqsense/tqsense.h>

typedef unsigned long DWORD;
typedef int BOOL;
typedef void* HANDLE;

typedef struct CommTimeouts {
  DWORD readIntervalTimeout;
  DWORD readTotalTimeoutMultiplier;
  DWORD readTotalTimeoutConstant;
  DWORD writeTotalTimeoutMultiplier;
  DWORD writeTotalTimeoutConstant;
} CommTimeouts;

#define WINAPI __stdcall
__declspec(dllimport) HANDLE WINAPI
    CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD disposition,
                DWORD flags, HANDLE templateFile);
__declspec(dllimport) BOOL WINAPI
    ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* done, void* overlapped);
__declspec(dllimport) BOOL WINAPI
    WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* done, void* overlapped);
__declspec(dllimport) BOOL WINAPI CloseHandle(HANDLE handle);
__declspec(dllimport) BOOL WINAPI SetCommTimeouts(HANDLE file, CommTimeouts* timeouts);
__declspec(dllimport) DWORD WINAPI GetTickCount(void);
__declspec(dllimport) HANDLE WINAPI GetStdHandle(DWORD which);
__declspec(dllimport) void WINAPI ExitProcess(unsigned code);

#define GENERIC_READ 0x80000000ul
#define GENERIC_WRITE 0x40000000ul
#define OPEN_EXISTING 3ul
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define INVALID_HANDLE ((HANDLE)-1)
#define ERROR_TIMEOUT 1460

/* The compiler refers to this symbol from code that uses floating point; the C runtime that
 * would define it is not linked. */
int _fltused;

static HANDLE port;

static void print(const char* text) {
  DWORD length = 0, done = 0;
  while (text[length] != 0) ++length;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &done, 0);
}

/* value in decimal with four places; enough for the values this host prints. */
static void printFixed(float value) {
  char text[24];
  char* end = text + sizeof text - 1;
  char* p = end;
  unsigned long scaled;
  int places = 0;
  int negative = value < 0;
  if (negative) value = -value;
  scaled = (unsigned long)(value * 10000.0 + 0.5);
  *p = 0;
  do {
    *--p = (char)('0' + scaled % 10);
    scaled /= 10;
    if (++places == 4) *--p = '.';
  } while (scaled != 0 || places < 5);
  if (negative) *--p = '-';
  print(p);
}

static void printHex(uint32_t value) {
  char text[11] = "0x";
  int i;
  for (i = 0; i < 8; ++i) text[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 15];
  text[10] = 0;
  print(text);
}

static int32_t TQ_CALL beforeRequest(void) {
  return 0;
}

static int32_t TQ_CALL readBytes(uint8_t* buffer, int32_t* count, int32_t reserved,
                                 float timeoutSeconds) {
  DWORD start = GetTickCount();
  DWORD limit = (DWORD)(timeoutSeconds * 1000.0f);
  (void)reserved;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(port, buffer, 1, &got, 0)) return 1;
    if (got == 1) {
      *count = 1;
      return 0;
    }
    if (GetTickCount() - start >= limit) return ERROR_TIMEOUT;
  }
}

static int32_t TQ_CALL writeBytes(const uint8_t* frame, int32_t* length) {
  DWORD done = 0;
  if (!WriteFile(port, frame, (DWORD)*length, &done, 0) || done != (DWORD)*length) return 1;
  return 0;
}

static int failed(const char* what) {
  uint8_t isSystem = 0;
  uint32_t code = TQ_GetDetailedError(&isSystem);
  print(what);
  print(" failed: code ");
  printHex(code);
  print(isSystem ? " (system)\n" : "\n");
  return 1;
}

static int measure(void) {
  static SerialCallbacks callbacks = {sizeof(SerialCallbacks), beforeRequest, readBytes,
                                      writeBytes};
  DeviceInfo info;
  float rate = 0, x = 0, y = 0, z = 0;
  if (!TQ_StartupComm(&info, &callbacks)) return failed("TQ_StartupComm");
  if (!TQ_GetRefreshRate(&rate)) return failed("TQ_GetRefreshRate");
  if (!TQ_GetXYZ(120, &x, &y, &z)) return failed("TQ_GetXYZ");
  TQ_Shutdown();
  print("refresh rate ");
  printFixed(rate);
  print(" Hz\nX ");
  printFixed(x);
  print("  Y ");
  printFixed(y);
  print("  Z ");
  printFixed(z);
  print("\n");
  return 0;
}

int main(void) {
  /* A read returns as soon as a byte is there, or after 100 ms without one; the simulator's
   * terminal is raw already. */
  CommTimeouts timeouts = {0xFFFFFFFFul, 0xFFFFFFFFul, 100, 0, 2000};
  int status;
  port = CreateFileA("\\\\.\\COM9", GENERIC_READ | GENERIC_WRITE, 0, 0, OPEN_EXISTING, 0, 0);
  if (port == INVALID_HANDLE || !SetCommTimeouts(port, &timeouts)) {
    print("COM9 does not open as a serial port\n");
    return 1;
  }
  status = measure();
  CloseHandle(port);
  return status;
}

/* The entry point that the C runtime would otherwise supply. */
void mainCRTStartup(void) {
  ExitProcess((unsigned)main());
}
