// Windows: CREATE_NEW for a new run, the end of the file for a resumed one; every write goes
// through to the disk (FILE_FLAG_WRITE_THROUGH) and is flushed.
#include <windows.h>

#include "command_line/numbers.h"
#include "line/session.h"
#include "output/errors.h"
#include "workflow/run_file.h"

namespace cli {
namespace {

// With FILE_APPEND_DATA and no general write access, writes go to the end of the file.
// FILE_SHARE_READ lets other programs read the run while it is going on, but not open it for
// writing.
long long openRun(const std::string& path, DWORD disposition, const char* what) {
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // CREATE_NEW fails with this code when the file is there; OPEN_EXISTING does not.
    if (error == ERROR_FILE_EXISTS) {
      throw UsageError(path + " exists: give a new run file, or --resume it to continue");
    }
    throw UsageError(std::string("cannot ") + what + " the run file " + path + ": " +
                     describeSystemCode(error));
  }
  // The handle is kept as an integer. INVALID_HANDLE_VALUE is -1, so -1 can mark a writer that
  // owns nothing.
  return reinterpret_cast<long long>(h);
}

}  // namespace

RunWriter RunWriter::create(const std::string& path) {
  return RunWriter(path, openRun(path, CREATE_NEW, "create"));
}

RunWriter RunWriter::append(const std::string& path) {
  // OPEN_EXISTING fails for a missing file, so a mistyped path does not begin a new run.
  return RunWriter(path, openRun(path, OPEN_EXISTING, "open"));
}

RunWriter::RunWriter(RunWriter&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  // Leaves the moved-from writer without a handle, so that only the new owner closes it.
  other.handle_ = -1;
}

RunWriter::~RunWriter() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void RunWriter::write(const Json& line) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  DWORD written = 0;
  // The tests run in order: the flush is tried only once the whole line has been written.
  if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size() || !FlushFileBuffers(h)) {
    throw Failure(
        "cannot write to the run file " + path_ + ": " + describeSystemCode(GetLastError()),
        kExitFailed);
  }
}

void RunWriter::endTornLine() {
  DWORD written = 0;
  WriteFile(reinterpret_cast<HANDLE>(handle_), "\n", 1, &written, nullptr);
}

}  // namespace cli
