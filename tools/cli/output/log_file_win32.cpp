// Windows: a handle opened with FILE_APPEND_DATA only writes at the end of the file; LockFileEx
// keeps other runs out while a line is written.
#include <windows.h>

#include <ctime>

#include "command_line/numbers.h"
#include "line/session.h"
#include "output/errors.h"
#include "output/log_file.h"

namespace cli {

LogFile::LogFile(const std::string& path) : path_(path) {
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
  OVERLAPPED whole{};
  LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  DWORD error = ok ? 0 : GetLastError();
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  if (!ok || written != text.size()) {
    throw Failure("cannot append to the log " + path_ + ": " + describeSystemCode(error),
                  kExitFailed);
  }
}

std::tm localTime(std::time_t seconds, long* eastMinutes) {
  std::tm local{};
  localtime_s(&local, &seconds);
  TIME_ZONE_INFORMATION zone;
  DWORD kind = GetTimeZoneInformation(&zone);
  // Bias: minutes west of UTC.
  *eastMinutes = -(zone.Bias + (kind == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0));
  return local;
}

}  // namespace cli
