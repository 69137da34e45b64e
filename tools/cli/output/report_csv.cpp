// Comma-separated values: a header from the first reading's keys, one row per reading (arrays
// spread over one column per channel, warnings joined with "; "); with more than one reading,
// after a blank line, a second table of statistics: one row per quantity.
#include <cstdio>

#include "output/report.h"

namespace cli {
namespace {

// Prints each reading as a CSV row as soon as it arrives, then the statistics as a second table.
// The first reading fixes the columns for the run, and later rows are looked up by those names.
// Both tables go through printRow(), which flushes after each row.
const char* const kStatistics[] = {"count", "mean", "stddev", "min", "max"};

std::string csvQuoted(const std::string& text) {
  // Quoted only when a comma, quote or line feed requires it: a,"b" becomes "a,""b""".
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string cell(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return csvQuoted(value.get<std::string>());
  if (value.is_array()) {
    std::string joined;
    for (const Json& item : value) {
      joined +=
          (joined.empty() ? "" : "; ") + (item.is_string() ? item.get<std::string>() : item.dump());
    }
    return csvQuoted(joined);
  }
  return value.dump();
}

class CsvReport : public Report {
 public:
  explicit CsvReport(const std::string& command) : Report(command) {}

  void fact(const std::string&, const Json&) override {}
  void finish(const std::string&, const RunError&, int) override {}

 private:
  void printReading(const Json& reading) override {
    Json flat = flatten(reading);
    if (columns_.empty()) {
      for (const auto& item : flat.items()) columns_.push_back(item.key());
      // The header is printed once, so the column is reserved even when the first reading has no
      // warning; a later one would otherwise have nowhere to go.
      if (flat.find("warnings") == flat.end()) columns_.push_back("warnings");
      printRow([](const std::string& column) { return csvQuoted(column); });
    }
    printRow([&](const std::string& column) {
      // A key this reading lacks leaves an empty cell, which keeps the later cells under their
      // headings.
      auto found = flat.find(column);
      return found == flat.end() ? std::string() : cell(*found);
    });
  }

  void printSummary(const Json& summary) override {
    // These names are both the printed header and the keys looked up in each quantity's
    // statistics, so they must match the summary's keys.
    std::vector<std::string> header = {"quantity"};
    header.insert(header.end(), std::begin(kStatistics), std::end(kStatistics));
    std::puts("");
    printRow(header, [](const std::string& column) { return column; });
    for (const auto& [quantity, s] : summary.items()) {
      printRow(header, [&](const std::string& column) {
        return column == "quantity" ? csvQuoted(quantity) : cell(s[column]);
      });
    }
  }

  template <typename CellOf>
  void printRow(CellOf cellOf) {
    printRow(columns_, cellOf);
  }

  template <typename CellOf>
  static void printRow(const std::vector<std::string>& columns, CellOf cellOf) {
    std::string row;
    for (size_t i = 0; i < columns.size(); ++i) row += (i ? "," : "") + cellOf(columns[i]);
    std::puts(row.c_str());
    flushOutput();
  }

  std::vector<std::string> columns_;
};

}  // namespace

std::unique_ptr<Report> csvReport(const std::string& command) {
  return std::make_unique<CsvReport>(command);
}

}  // namespace cli
