// A file that several runs may append JSON lines to at once: each line goes to the end of the
// file in one write, under an exclusive lock, so lines of two runs never interleave.
#pragma once

#include <string>

namespace cli {

class LogFile {
 public:
  // Opens or creates `path` for appending; throws UsageError when it cannot.
  explicit LogFile(const std::string& path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends `line` and a newline; throws Failure when the write fails.
  void append(const std::string& line);

 private:
  std::string path_;
  long long handle_;  // a file descriptor, or a Windows HANDLE
};

// The time now in ISO 8601 with the local zone's offset: 2026-12-25T14:03:07.250+01:00.
std::string isoTimeNow();

}  // namespace cli
