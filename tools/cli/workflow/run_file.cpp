/*
 * Writes run files line by line and reads them back into records. RunWriter appends a line and
 * syncs it before returning, so a caller may show the next patch knowing the last reading is
 * stored. parseRunFile accepts a file by its first record and sets aside later lines that do not
 * parse. Its endsWithNewline tells a resume whether endTornLine must come before the first write.
 */
#include "workflow/run_file.h"

#include <ctime>

#include "command_line/numbers.h"
#include "input/input_file.h"
#include "line/instrument.h"
#include "output/errors.h"
#include "output/printable.h"

namespace cli {
namespace {

constexpr size_t kMaxRunFileBytes = 64u << 20;

std::unique_ptr<OutputFile> openRun(const std::string& path) {
  try {
    return std::make_unique<OutputFile>(path, OutputKind::kAppend);
  } catch (const std::runtime_error& e) {
    throw UsageError(std::string("the run file: ") + e.what());
  }
}

}  // namespace

RunWriter RunWriter::create(const std::string& path) {
  // Two questions tell the cases apart: when a new file is refused but appending is not, the file
  // is already there, and the message offers --resume. Otherwise the reason for refusing to append
  // is given.
  if (!outputRefusal(path, OutputKind::kNew).empty()) {
    std::string why = outputRefusal(path, OutputKind::kAppend);
    throw UsageError(why.empty() ? printable(path) +
                                       " exists: give a new run file, or --resume it to continue"
                                 : "the run file: " + why);
  }
  return RunWriter(openRun(path));
}

RunWriter RunWriter::append(const std::string& path) {
  return RunWriter(openRun(path));
}

void RunWriter::write(const Json& line) {
  // Without indentation the dump is one line, as newlines within strings are escaped. Bytes that
  // are not valid UTF-8 are replaced; by default dump() would throw on them and the reading would
  // be lost.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  uint32_t error = file_->write(text);
  if (error == 0) error = file_->sync();
  if (error != 0) {
    throw Failure(
        "cannot write to the run file " + printable(path()) + ": " + describeSystemCode(error),
        kExitFailed);
  }
}

void RunWriter::endTornLine() {
  file_->write("\n");
}

RunRecords parseRunFile(const std::string& text, const std::string& path) {
  RunRecords records;
  size_t start = 0, number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string::npos;
    std::string line = text.substr(start, last ? std::string::npos : end - start);
    start = last ? text.size() : end + 1;
    // Blank lines are counted too, so the numbers in tornLines match those an editor shows.
    ++number;
    if (line.empty() || line == "\r") continue;
    // With exceptions turned off, a broken line comes back as a discarded value and can be noted
    // below.
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      // A broken line counts as torn only after a good record; before one, the text is no run file
      // at all.
      if (records.lines.empty())
        throw UsageError(printable(path) + " is not a run file of tqsense-cli");
      records.tornLines.push_back(number);
      continue;
    }
    if (records.lines.empty()) {
      if (value.value("type", "") != "run" || !value.contains("format")) {
        throw UsageError(printable(path) +
                         " is not a run file of tqsense-cli (its first line says no run)");
      }
      if (!value["format"].is_number_integer() || value["format"].get<int>() != kRunFormat) {
        throw UsageError(printable(path) + " is a run file of format " + value["format"].dump() +
                         "; this tqsense-cli reads format " + std::to_string(kRunFormat));
      }
    }
    records.lines.push_back(std::move(value));
  }
  if (records.lines.empty()) throw UsageError(printable(path) + " holds no run");
  // At least one record was found, so the text is not empty and back() is allowed.
  records.endsWithNewline = text.back() == '\n';
  return records;
}

RunRecords readRunFile(const std::string& path) {
  return parseRunFile(readInputFile(path, kMaxRunFileBytes, "run file"), path);
}

tqcolour::Xyz xyzOfLine(const Json& line) {
  return {line.value("X", 0.0), line.value("Y", 0.0), line.value("Z", 0.0)};
}

std::string stampedRunName(const std::string& stem) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  // The stamp takes 23 characters and its terminator, so 32 are enough. It counts whole seconds:
  // two calls with one stem within the same second give the same name.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "-%Y%m%d-%H%M%S.ndjson", &local);
  return stem + stamp;
}

}  // namespace cli
