// A Windows COM port: opened for this process alone, 115200 baud 8N1 without flow control, read
// in slices of 100 ms so that Ctrl-C and the progress display are seen, writes bounded in time.
#include <windows.h>

#include <chrono>

#include "line/serial_port.h"
#include "output/errors.h"

namespace cli {
namespace {

constexpr DWORD kSliceMs = 100;
constexpr DWORD kWriteMs = 2000;  // a request frame takes a few milliseconds at 115200 baud

bool lineGone(DWORD error) {
  return error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED ||
         error == ERROR_GEN_FAILURE || error == ERROR_ACCESS_DENIED ||
         error == ERROR_DEVICE_NOT_CONNECTED;
}

LineFault failure(DWORD error) {
  return {lineGone(error) ? LineFault::kClosed : LineFault::kSystem, error};
}

std::string lastErrorText() {
  return describeSystemCode(GetLastError());
}

// 8N1 at 115200 baud, binary, no parity check, no hardware or software flow control; DTR and RTS
// stay on, since some adapters power the instrument from them.
void configure(HANDLE port, const std::string& path) {
  DCB line = {};
  line.DCBlength = sizeof line;
  if (!GetCommState(port, &line)) {
    throw PortError(path + " is not a serial port (" + lastErrorText() + ")");
  }
  line.BaudRate = CBR_115200;
  line.ByteSize = 8;
  line.Parity = NOPARITY;
  line.StopBits = ONESTOPBIT;
  line.fBinary = TRUE;
  line.fParity = FALSE;
  line.fOutxCtsFlow = FALSE;
  line.fOutxDsrFlow = FALSE;
  line.fDtrControl = DTR_CONTROL_ENABLE;
  line.fDsrSensitivity = FALSE;
  line.fOutX = FALSE;
  line.fInX = FALSE;
  line.fNull = FALSE;
  line.fRtsControl = RTS_CONTROL_ENABLE;
  line.fAbortOnError = FALSE;
  if (!SetCommState(port, &line)) {
    throw PortError(path + ": applying the line settings failed: " + lastErrorText());
  }
  DCB now = {};
  now.DCBlength = sizeof now;
  if (!GetCommState(port, &now) || now.BaudRate != CBR_115200 || now.ByteSize != 8 ||
      now.Parity != NOPARITY || now.StopBits != ONESTOPBIT || now.fOutxCtsFlow || now.fOutX ||
      now.fInX) {
    throw PortError(path + ": the port did not take 115200 baud 8N1 without flow control");
  }
  // A read returns as soon as a byte is there, or after one slice without any.
  COMMTIMEOUTS timeouts = {};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = kSliceMs;
  timeouts.WriteTotalTimeoutConstant = kWriteMs;
  if (!SetCommTimeouts(port, &timeouts)) {
    throw PortError(path + ": setting the time-outs failed: " + lastErrorText());
  }
  PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

class ComPort : public Line {
 public:
  explicit ComPort(HANDLE port) : port_(port) {}
  ~ComPort() override { CloseHandle(port_); }
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  void discardInput() override { PurgeComm(port_, PURGE_RXCLEAR); }

  LineFault readByte(uint8_t* byte, double timeoutSeconds) override {
    Clock::time_point deadline = after(timeoutSeconds);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(port_, byte, 1, &got, nullptr)) return failure(GetLastError());
      if (got == 1) return {};
      if (secondsUntil(deadline) <= 0) {
        return {LineFault::kSilent, ERROR_TIMEOUT, timeoutSeconds};
      }
      if (!waitTick()) return {LineFault::kInterrupted, ERROR_OPERATION_ABORTED};
    }
  }

  LineFault write(const uint8_t* bytes, size_t count) override {
    Clock::time_point deadline = after(kWriteMs / 1000.0);
    size_t done = 0;
    while (done < count) {
      DWORD written = 0;
      if (!WriteFile(port_, bytes + done, static_cast<DWORD>(count - done), &written, nullptr)) {
        return failure(GetLastError());
      }
      done += written;  // a short write: the rest goes in the next round
      if (done < count && secondsUntil(deadline) <= 0) {
        return {LineFault::kStalled, ERROR_TIMEOUT, kWriteMs / 1000.0};
      }
      if (done < count && !waitTick()) return {LineFault::kInterrupted, ERROR_OPERATION_ABORTED};
    }
    return {};
  }

 private:
  HANDLE port_;
};

}  // namespace

std::unique_ptr<Line> openSerialPort(const std::string& path) {
  // "COM10" and above open only through the device namespace.
  std::string name = path.rfind("\\\\.\\", 0) == 0 ? path : "\\\\.\\" + path;
  // No sharing: a second program gets ERROR_ACCESS_DENIED until this one closes the port.
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      throw PortError(path + " is busy: another program has it open (Windows does not say which)");
    }
    throw PortError("cannot open " + path + ": " + describeSystemCode(error));
  }
  auto port = std::make_unique<ComPort>(h);
  if (GetFileType(h) != FILE_TYPE_CHAR) {
    throw PortError(path + " is not a serial port (not a character device)");
  }
  configure(h, path);
  return port;
}

std::string portUsers(const std::string&) {
  return "";  // a COM port that is open elsewhere cannot be opened at all
}

}  // namespace cli
