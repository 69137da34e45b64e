// POSIX: O_APPEND puts every write at the end of the file; flock keeps other runs out while a
// line is written.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "command_line/numbers.h"
#include "line/session.h"
#include "output/errors.h"
#include "output/log_file.h"

namespace cli {

LogFile::LogFile(const std::string& path) : path_(path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw UsageError("--log: cannot open " + path + ": " + describeSystemCode(errno));
  handle_ = fd;
}

LogFile::~LogFile() {
  close(static_cast<int>(handle_));
}

void LogFile::append(const std::string& line) {
  int fd = static_cast<int>(handle_);
  std::string text = line + "\n";
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  flock(fd, LOCK_UN);
  if (error != 0) {
    throw Failure("cannot append to the log " + path_ + ": " + describeSystemCode(error),
                  kExitFailed);
  }
}

std::tm localTime(std::time_t seconds, long* eastMinutes) {
  std::tm local{};
  localtime_r(&seconds, &local);
  *eastMinutes = local.tm_gmtoff / 60;
  return local;
}

}  // namespace cli
