// SerialCallbacks over a Windows COM port: 115200 baud 8N1, the read time-out set per byte.
#include <windows.h>

#include <stdexcept>

#include "serial_port.h"

namespace tool {
namespace {

// The one open port, shared by the callbacks below; openSerialPort() sets it before handing them
// out.
HANDLE port = INVALID_HANDLE_VALUE;

int32_t TQ_CALL discardStaleInput() {
  PurgeComm(port, PURGE_RXCLEAR);
  return 0;
}

int32_t TQ_CALL readOneByte(uint8_t* buffer, int32_t*, int32_t, float timeoutSeconds) {
  COMMTIMEOUTS timeouts = {};
  // Adding 0.5 rounds to the nearest millisecond: 0.0026 s becomes 3. The other fields stay zero,
  // so this constant alone bounds the read.
  timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(timeoutSeconds * 1000.0f + 0.5f);
  if (!SetCommTimeouts(port, &timeouts)) return static_cast<int32_t>(GetLastError());
  DWORD got = 0;
  if (!ReadFile(port, buffer, 1, &got, nullptr)) return static_cast<int32_t>(GetLastError());
  // ReadFile succeeds with zero bytes when the time runs out, so the count tells a time-out from a
  // byte.
  return got == 1 ? 0 : WAIT_TIMEOUT;
}

int32_t TQ_CALL writeFrame(const uint8_t* frame, int32_t* length) {
  DWORD written = 0;
  if (!WriteFile(port, frame, static_cast<DWORD>(*length), &written, nullptr)) {
    return static_cast<int32_t>(GetLastError());
  }
  // A short write leaves no system error to fetch, hence the fixed code.
  return written == static_cast<DWORD>(*length) ? 0 : ERROR_WRITE_FAULT;
}

SerialCallbacks callbacks = {sizeof(SerialCallbacks), discardStaleInput, readOneByte, writeFrame};

}  // namespace

SerialCallbacks* openSerialPort(const std::string& path) {
  // "COM10" and above open only through the device namespace.
  std::string name = path.rfind("\\\\.\\", 0) == 0 ? path : "\\\\.\\" + path;
  // Windows requires share mode 0 and OPEN_EXISTING for a COM port.
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot open " + path + ": system code " +
                             std::to_string(GetLastError()));
  }
  DCB line = {};
  line.DCBlength = sizeof line;
  // Starting from the current state keeps the fields not set below, such as flow control, as the
  // driver has them.
  if (GetCommState(h, &line)) {
    line.BaudRate = CBR_115200;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fBinary = TRUE;
    SetCommState(h, &line);
  }
  port = h;
  return &callbacks;
}

}  // namespace tool
