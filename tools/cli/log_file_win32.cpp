// Windows: a handle opened with FILE_APPEND_DATA only writes at the end of the file; LockFileEx
// keeps other runs out while a line is written.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "errors.h"
#include "log_file.h"
#include "numbers.h"
#include "session.h"

namespace cli {

LogFile::LogFile(const std::string& path) : path_(path) {
  // Sharing for writing lets several runs hold the log open at once; without it the second run's
  // open would fail. OPEN_ALWAYS keeps the lines of an existing log.
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw UsageError("--log: cannot open " + path + ": " + describeSystemCode(GetLastError()));
  }
  handle_ = reinterpret_cast<long long>(file);
}

LogFile::~LogFile() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void LogFile::append(const std::string& line) {
  HANDLE file = reinterpret_cast<HANDLE>(handle_);
  std::string text = line + "\n";
  // Locking and unlocking must name the same range: `whole` holds its start, offset zero, and the
  // two MAXDWORD halves give its length.
  OVERLAPPED whole{};
  LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  // Read before UnlockFileEx, which may replace the thread's last error.
  DWORD error = ok ? 0 : GetLastError();
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  if (!ok || written != text.size()) {
    throw Failure("cannot append to the log " + path_ + ": " + describeSystemCode(error),
                  kExitFailed);
  }
}

std::string isoTimeNow() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  long millis =
      static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_s(&local, &seconds);
  TIME_ZONE_INFORMATION zone;
  DWORD kind = GetTimeZoneInformation(&zone);
  // Windows counts the bias as UTC minus local time. A zone with Bias -60 and DaylightBias -60
  // gives -120 in summer, so `east` is 120 and the text ends in "+02:00".
  long bias = zone.Bias + (kind == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0);  // minutes west
  long east = -bias;
  char date[32], text[64];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // The sign is printed apart from the digits, since dividing a negative offset would put a minus
  // in both parts: -210 minutes becomes "-03:30".
  std::snprintf(text, sizeof text, "%s.%03ld%c%02ld:%02ld", date, millis, east < 0 ? '-' : '+',
                (east < 0 ? -east : east) / 60, (east < 0 ? -east : east) % 60);
  return text;
}

}  // namespace cli
