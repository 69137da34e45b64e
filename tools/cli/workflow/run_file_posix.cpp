// POSIX: O_EXCL for a new run, O_APPEND for a resumed one; fdatasync after every line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "command_line/numbers.h"
#include "line/session.h"
#include "output/errors.h"
#include "workflow/run_file.h"

namespace cli {
namespace {

// O_APPEND puts each write at the end of the file, so no position is kept here. O_NOFOLLOW makes
// the open fail when the path's last part is a symbolic link.
long long openRun(const std::string& path, int flags, const char* what) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | flags, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      throw UsageError(path + " exists: give a new run file, or --resume it to continue");
    }
    throw UsageError(std::string("cannot ") + what + " the run file " + path + ": " +
                     describeSystemCode(errno));
  }
  return fd;
}

}  // namespace

RunWriter RunWriter::create(const std::string& path) {
  // O_EXCL makes the test for an existing file and its creation one step, so a file that appears
  // in between is not taken over.
  return RunWriter(path, openRun(path, O_CREAT | O_EXCL, "create"));
}

RunWriter RunWriter::append(const std::string& path) {
  // Without O_CREAT a missing file is an error, not the start of an empty run.
  return RunWriter(path, openRun(path, 0, "open"));
}

RunWriter::RunWriter(RunWriter&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  // The moved-from writer gives up the descriptor; its destructor would otherwise close it under
  // the new owner.
  other.handle_ = -1;
}

RunWriter::~RunWriter() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

void RunWriter::write(const Json& line) {
  int fd = static_cast<int>(handle_);
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // write() may take only part of the text, so the loop goes on from `done`. A signal that
    // interrupts it before any byte was taken just means trying again.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it.
      throw Failure(
          "cannot write to the run file " + path_ + ": " + describeSystemCode(n < 0 ? errno : EIO),
          kExitFailed);
    }
    done += static_cast<size_t>(n);
  }
  if (fdatasync(fd) != 0) {
    throw Failure("cannot sync the run file " + path_ + ": " + describeSystemCode(errno),
                  kExitFailed);
  }
}

void RunWriter::endTornLine() {
  while (::write(static_cast<int>(handle_), "\n", 1) < 0 && errno == EINTR) {
  }
}

}  // namespace cli
