// A report that keeps what a command reported, for the tests to look at; it prints nothing.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "output/report.h"

namespace cli_test {

class RecordingReport : public cli::Report {
 public:
  explicit RecordingReport(const std::string& command) : Report(command) {}

  void fact(const std::string& key, const cli::Json& value) override { facts[key] = value; }
  void finish(const std::string&, const cli::RunError&, int) override {}
  const std::vector<std::string>& warnings() const { return allWarnings(); }

  std::map<std::string, cli::Json> facts;
  std::vector<cli::Json> readings;
  std::vector<cli::Json> summaries;

 protected:
  void printReading(const cli::Json& reading) override { readings.push_back(reading); }
  void printSummary(const cli::Json& summary) override { summaries.push_back(summary); }
};

}  // namespace cli_test
