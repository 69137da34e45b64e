/*
 * Holds what the report formats share: it chooses the format, ties warnings to readings and
 * gathers the readings for the summary. Each reading is kept flattened for the statistics, while
 * the format's own printReading gets it with its arrays whole.
 */
#include "report.h"

#include <cstdio>

#include "stats.h"

namespace cli {

std::unique_ptr<Report> Report::create(Format format, const std::string& command) {
  switch (format) {
    case Format::kJson:
      return jsonReport(command);
    case Format::kCsv:
      return csvReport(command);
    case Format::kText:
      break;
  }
  return textReport(command);
}

void Report::reading(Json reading) {
  // Warnings raised since the last reading go with this one, then the list is emptied so that the
  // next does not repeat them. allWarnings_ keeps them for the whole run.
  if (!pendingWarnings_.empty()) {
    reading["warnings"] = pendingWarnings_;
    pendingWarnings_.clear();
  }
  readings_.push_back(flatten(reading));
  printReading(reading);
}

void Report::summarize() {
  // A single reading has no spread to summarise.
  if (readings_.size() > 1) printSummary(cli::summarize(readings_));
}

void Report::warning(const std::string& text) {
  std::fprintf(stderr, "tqsense-cli: warning: %s\n", text.c_str());
  pendingWarnings_.push_back(text);
  allWarnings_.push_back(text);
}

Json flatten(const Json& reading) {
  Json flat = Json::object();
  for (const auto& [key, value] : reading.items()) {
    // Only the first element is tested. An array of numbers such as v: [3, 5] becomes v_0: 3 and
    // v_1: 5; empty arrays and lists of text stay whole.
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
