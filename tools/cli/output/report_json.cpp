// One JSON document, printed when the run ends, also when it failed or was interrupted.
#include <cstdio>

#include "output/exit_codes.h"
#include "output/report.h"

namespace cli {
namespace {

// Both finish() and quitDocument() start from this head, so a run that ended and one that was cut
// off share the same first fields. An empty command becomes null, not "".
Json documentHead(const std::string& command) {
  Json document = Json::object();
  document["tool"] = "tqsense-cli";
  document["version"] = TQSENSE_VERSION;
  document["command"] = command.empty() ? Json() : Json(command);
  return document;
}

// Paths and quoted file text need not be UTF-8: such bytes become U+FFFD, never an exception.
std::string text(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Holds everything in memory: facts and readings are only stored, and finish() puts out the single
// document.
class JsonReport : public Report {
 public:
  explicit JsonReport(const std::string& command)
      : Report(command), document_(documentHead(command)) {}

  // Facts sit at the top level beside the fixed fields. A key given twice keeps its last value,
  // and one named like a field that finish() sets, such as "status", is overwritten there.
  void fact(const std::string& key, const Json& value) override { document_[key] = value; }

  void finish(const std::string& status, const RunError& error, int exitCode) override {
    document_["readings"] = readings_;
    if (!summary_.is_null()) document_["summary"] = summary_;
    document_["warnings"] = allWarnings();
    document_["status"] = status;
    document_["error"] = errorJson(error);
    document_["exit_code"] = exitCode;
    std::fputs(text(document_).c_str(), stdout);
    flushOutput();
  }

 private:
  void printReading(const Json& reading) override { readings_.push_back(reading); }
  void printSummary(const Json& summary) override { summary_ = summary; }

  Json document_;
  Json readings_ = Json::array();
  Json summary_;
};

}  // namespace

// Needs no JsonReport, so it can't carry the facts or readings one has gathered; both arrays are
// present but empty. The text is returned, not printed.
std::string quitDocument(const std::string& command, int status) {
  Json document = documentHead(command);
  document["readings"] = Json::array();
  document["warnings"] = Json::array();
  document["status"] = "interrupted";
  document["error"] = errorJson(
      {"interrupted again: quit at once, without shut-down; the readings taken are not kept", {}});
  document["exit_code"] = status;
  return text(document);
}

std::unique_ptr<Report> jsonReport(const std::string& command) {
  return std::make_unique<JsonReport>(command);
}

}  // namespace cli
