/*
 * Opens a log for appending and writes it line by line, turning a failed open into a UsageError
 * and a failed write into a Failure.
 */
#include "output/log_file.h"

#include <stdexcept>

#include "command_line/numbers.h"
#include "line/instrument.h"
#include "output/errors.h"
#include "output/printable.h"

namespace cli {
namespace {

OutputFile opened(const std::string& path) {
  try {
    return OutputFile(path, OutputKind::kAppend);
  } catch (const std::runtime_error& e) {
    throw UsageError(std::string("--log: ") + e.what());
  }
}

}  // namespace

LogFile::LogFile(const std::string& path) : file_(opened(path)) {}

void LogFile::append(const std::string& line) {
  // The newline is joined on first, so text and line end go out together.
  if (uint32_t error = file_.write(line + "\n")) {
    throw Failure(
        "cannot append to the log " + printable(file_.path()) + ": " + describeSystemCode(error),
        kExitFailed);
  }
}

}  // namespace cli
