#include "workflow/run_file.h"

#include "command_line/numbers.h"
#include "input/input_file.h"
#include "line/session.h"

namespace cli {

constexpr size_t kMaxRunFileBytes = 64u << 20;

RunRecords parseRunFile(const std::string& text, const std::string& path) {
  RunRecords records;
  size_t start = 0, number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    bool last = end == std::string::npos;
    std::string line = text.substr(start, last ? std::string::npos : end - start);
    start = last ? text.size() : end + 1;
    ++number;
    if (line.empty() || line == "\r") continue;
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      if (records.lines.empty()) throw UsageError(path + " is not a run file of tqsense-cli");
      records.tornLines.push_back(number);
      continue;
    }
    if (records.lines.empty()) {
      if (value.value("type", "") != "run" || !value.contains("format")) {
        throw UsageError(path + " is not a run file of tqsense-cli (its first line says no run)");
      }
      if (!value["format"].is_number_integer() || value["format"].get<int>() != kRunFormat) {
        throw UsageError(path + " is a run file of format " + value["format"].dump() +
                         "; this tqsense-cli reads format " + std::to_string(kRunFormat));
      }
    }
    records.lines.push_back(std::move(value));
  }
  if (records.lines.empty()) throw UsageError(path + " holds no run");
  records.endsWithNewline = text.back() == '\n';
  return records;
}

RunRecords readRunFile(const std::string& path) {
  return parseRunFile(readInputFile(path, kMaxRunFileBytes, "run file"), path);
}

}  // namespace cli
