// What a command prints: facts about the run (link, device, refresh rate, settings), readings as
// they are taken, statistics, warnings and the outcome; as text, one JSON document or CSV.
// Readings are printed and flushed one by one, so a redirected stdout keeps what was measured
// when the run ends early. Warnings also go to stderr, and only there in text.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_line/options.h"
#include "output/errors.h"

namespace cli {

using Json = nlohmann::ordered_json;
class RunningStatistics;

// Why a run failed: the sentence, and the code of the call that failed, when one did.
struct RunError {
  std::string message;  // empty when the run succeeded
  std::optional<ErrorCode> code;
};

// {"message": ..., "code": "ERR_TIMEOUT", "value": 65541, "system": false}; for a system code
// also the system's "text"; null when the run succeeded.
Json errorJson(const RunError& error);

class Report {
 public:
  static std::unique_ptr<Report> create(Format format, const std::string& command);
  virtual ~Report();

  // A fact about the run under `key`: "link", "device", "refresh", "duration", "adaptive",
  // "backup", ...
  virtual void fact(const std::string& key, const Json& value) = 0;
  // One reading: a flat object; arrays hold the eight channels.
  void reading(Json reading);
  // Count, mean, standard deviation, minimum and maximum of every quantity of the readings.
  void summarize();
  // Goes to stderr now and, in JSON and CSV, with the next reading (or the document).
  void warning(const std::string& text);
  // The run ended; `error` is empty when it succeeded.
  virtual void finish(const std::string& status, const RunError& error, int exitCode) = 0;

  // The line protocol of a session with a program (JSON lines only; elsewhere these do nothing).
  // After ready() every line is a reply or an event: between beginReply() and endReply() the
  // facts and the reading of a command go into its one reply object; outside, each fact or
  // reading is a line marked as an event the program did not ask for.
  virtual void ready(const Json& what) { (void)what; }
  virtual void beginReply(const Json& head) { (void)head; }
  virtual void endReply(const std::optional<std::string>& error) { (void)error; }

 protected:
  explicit Report(std::string command);
  virtual void printReading(const Json& reading) = 0;
  virtual void printSummary(const Json& summary) = 0;
  const std::string& command() const { return command_; }
  const std::vector<std::string>& allWarnings() const { return allWarnings_; }

 private:
  std::string command_;
  std::unique_ptr<RunningStatistics> statistics_;
  std::vector<std::string> pendingWarnings_;
  std::vector<std::string> allWarnings_;
};

// Flushes stdout after a write; the first failure's errno is kept for outputError().
void flushOutput();
// 0 while every write to stdout succeeded; else the errno of the first that failed (EIO when the
// system gave none).
int outputError();
// The sentence a run fails with when stdout failed ("the results could not be written to standard
// output: ..."). Once said, untoldOutputError() is 0, so that one failure gets one line.
std::string outputFailure(int error);
// outputError(), unless the run said it with outputFailure().
int untoldOutputError();

// The reading with its arrays spread over one key per element ("counts_0" ...), as CSV columns.
Json flatten(const Json& reading);

// The JSON document of a run that quit at once after a second signal, without its readings, with
// the exit status it quits with.
std::string quitDocument(const std::string& command, int status);
// The differences of a reading to the reference and the target, with pass or fail, as text.
std::vector<std::string> comparisonLines(const Json& reading);
// The statistics as a table of text.
void printStatistics(const Json& summary);

std::unique_ptr<Report> textReport(const std::string& command);
std::unique_ptr<Report> jsonReport(const std::string& command);
std::unique_ptr<Report> csvReport(const std::string& command);
// Spot readings for a person: lines as they come (kLive) or one block redrawn in place (kWatch).
std::unique_ptr<Report> liveReport(const std::string& command, bool redraw);
// One JSON object a line: facts, readings and, last, the outcome.
std::unique_ptr<Report> linesReport(const std::string& command);

}  // namespace cli
