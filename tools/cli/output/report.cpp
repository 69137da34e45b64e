/*
 * Holds what the output formats share: choosing the report, collecting warnings and statistics,
 * and tracking stdout failures. A reading passes through reading(), which adds the waiting
 * warnings and feeds the statistics before the format's own printReading() sees it. The stdout
 * error state is one per process, not per report.
 */
#include "output/report.h"

#include <cerrno>
#include <cstdio>

#include "output/errors.h"
#include "output/stats.h"

namespace cli {

std::unique_ptr<Report> Report::create(Format format, const std::string& command) {
  switch (format) {
    case Format::kJson:
      return jsonReport(command);
    case Format::kCsv:
      return csvReport(command);
    case Format::kLive:
    case Format::kWatch:
      return liveReport(command, format == Format::kWatch);
    case Format::kJsonLines:
      return linesReport(command);
    case Format::kText:
      break;
  }
  return textReport(command);
}

Report::Report(std::string command)
    : command_(std::move(command)), statistics_(std::make_unique<RunningStatistics>()) {}

// Defined here, where stats.h is included: the header only declares RunningStatistics, and its
// unique_ptr needs the complete type to delete it.
Report::~Report() = default;

void Report::reading(Json reading) {
  if (!pendingWarnings_.empty()) {
    reading["warnings"] = pendingWarnings_;
    pendingWarnings_.clear();
  }
  statistics_->add(flatten(reading));
  printReading(reading);
}

void Report::summarize() {
  if (statistics_->readings() > 1) printSummary(statistics_->summary());
}

void Report::warning(const std::string& text) {
  std::fprintf(stderr, "tqsense-cli: warning: %s\n", text.c_str());
  pendingWarnings_.push_back(text);
  allWarnings_.push_back(text);
}

namespace {
int firstOutputError = 0;
bool outputErrorTold = false;
}  // namespace

// Called straight after each write, so that errno is still the failed write's.
void flushOutput() {
  bool failed = std::ferror(stdout) || std::fflush(stdout) != 0;
  // Only the first failure is kept, as the stream's error flag stays set and later calls would
  // find it again with an unrelated errno.
  if (failed && firstOutputError == 0) firstOutputError = errno != 0 ? errno : EIO;
}

int outputError() {
  flushOutput();
  return firstOutputError;
}

std::string outputFailure(int error) {
  outputErrorTold = true;
  return "the results could not be written to standard output: " +
         describeSystemCode(static_cast<uint32_t>(error));
}

int untoldOutputError() {
  // Called even when the failure has been told, so that stdout is flushed either way.
  int error = outputError();
  return outputErrorTold ? 0 : error;
}

Json errorJson(const RunError& error) {
  if (error.message.empty()) return Json();
  Json e;
  e["message"] = error.message;
  e["code"] = Json();
  e["value"] = Json();
  e["system"] = false;
  if (error.code) {
    const ErrorCode& c = *error.code;
    std::string name = c.system ? systemCodeName(c.value) : libraryCodeName(c.value);
    if (!name.empty()) e["code"] = name;
    e["value"] = c.value;
    e["system"] = c.system;
    if (c.system) e["text"] = systemCodeText(c.value);
  }
  return e;
}

Json flatten(const Json& reading) {
  Json flat = Json::object();
  for (const auto& [key, value] : reading.items()) {
    // The first element decides for the array. {"counts": [5, 7]} becomes counts_0 = 5 and
    // counts_1 = 7, while a list of warnings or an empty array keeps its key.
    bool numbers = value.is_array() && !value.empty() && value.front().is_number();
    if (!numbers) {
      flat[key] = value;
      continue;
    }
    for (size_t i = 0; i < value.size(); ++i) flat[key + "_" + std::to_string(i)] = value[i];
  }
  return flat;
}

}  // namespace cli
