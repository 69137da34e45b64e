// A file that several runs may append JSON lines to at once: each line goes to the end of the
// file in one write, under an exclusive lock, so lines of two runs never interleave
// (output_file.h).
#pragma once

#include <ctime>
#include <string>

#include "platform/output_file.h"

namespace cli {

class LogFile {
 public:
  // Opens or creates `path` for appending; throws UsageError when it cannot.
  explicit LogFile(const std::string& path);

  // Appends `line` and a newline; throws Failure when the write fails.
  void append(const std::string& line);

 private:
  OutputFile file_;
};

// The local time of `seconds` and how many minutes the zone is then east of UTC.
std::tm localTime(std::time_t seconds, long* eastMinutes);

}  // namespace cli
