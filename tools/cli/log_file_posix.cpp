// POSIX: O_APPEND puts every write at the end of the file; flock keeps other runs out while a
// line is written.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "errors.h"
#include "log_file.h"
#include "numbers.h"
#include "session.h"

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
  // A signal can break off the wait for another run's lock with EINTR; the loop then asks again.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write goes round again from `done`. A write of nothing sets no errno, so it is
    // reported as EIO, and leaving the loop keeps it from spinning.
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Unlocked before the throw, so that a failed append does not keep other runs waiting; `error`
  // was saved earlier because this call may change errno.
  flock(fd, LOCK_UN);
  if (error != 0) {
    throw Failure("cannot append to the log " + path_ + ": " + describeSystemCode(error),
                  kExitFailed);
  }
}

std::string isoTimeNow() {
  using namespace std::chrono;
  // One reading of the clock gives both the seconds and the milliseconds, so they belong to the
  // same instant.
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  long millis =
      static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char date[32], zone[8], text[64];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);  // +0100
  // ISO 8601 wants a colon in the offset: from "+0100", %.3s takes "+01" and zone + 3 leaves "00",
  // giving "+01:00".
  std::snprintf(text, sizeof text, "%s.%03ld%.3s:%.2s", date, millis, zone, zone + 3);
  return text;
}

}  // namespace cli
