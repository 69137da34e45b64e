// One JSON document, printed when the run ends, also when it failed or was interrupted.
#include <cstdio>

#include "report.h"

namespace cli {
namespace {

class JsonReport : public Report {
 public:
  explicit JsonReport(const std::string& command) : Report(command) {
    document_["tool"] = "tqsense-cli";
    document_["version"] = TQSENSE_VERSION;
    document_["command"] = command.empty() ? Json() : Json(command);
  }

  // A key given twice keeps its first position and takes the later value.
  void fact(const std::string& key, const Json& value) override { document_[key] = value; }

  void finish(const std::string& status, const RunError& error, int exitCode) override {
    document_["readings"] = readings_;
    if (!summary_.is_null()) document_["summary"] = summary_;
    document_["warnings"] = allWarnings();
    document_["status"] = status;
    document_["error"] = errorJson(error);
    document_["exit_code"] = exitCode;
    // Paths and quoted file text need not be UTF-8: such bytes become U+FFFD, never an exception.
    std::puts(document_.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
    flushOutput();
  }

 private:
  void printReading(const Json& reading) override { readings_.push_back(reading); }
  void printSummary(const Json& summary) override { summary_ = summary; }

  Json document_ = Json::object();
  Json readings_ = Json::array();
  Json summary_;
};

}  // namespace

std::unique_ptr<Report> jsonReport(const std::string& command) {
  return std::make_unique<JsonReport>(command);
}

}  // namespace cli
