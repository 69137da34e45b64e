// A session's retake: `session --pattern --run RUN` takes up a verify run, and `retake N` shows
// the run's planned patch N in the pattern window as verify showed it (the run's window,
// background, settle and calibration curves), reads it with the run's length and appends its
// line to the run file as verify writes a patch line; the analysis then counts the newer reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line/options.h"
#include "line/instrument.h"
#include "output/report.h"
#include "pattern/pattern_server.h"
#include "readings/measure.h"
#include "tqcolour/calibration_curves.h"
#include "workflow/plan.h"
#include "workflow/run_file.h"

namespace cli {

// A verify run as a session takes it up: its lines, settings and plan, and the frame periods
// each of its readings took (from its last instrument line).
struct VerifyRun {
  RunRecords records;
  Json settings;
  std::vector<PlannedPatch> plan;
  uint32_t frames = 0;
  Json instrument;
  std::optional<tqcolour::Curves> curves;  // what its patches are shown through
};

// Reads `path` and checks that it is a verify run that readings can be added to: a run file of
// verify whose settings, plan and instrument lines are whole. Throws UsageError naming the file
// and what is wrong; lines cut off elsewhere are left out (records.tornLines).
VerifyRun readVerifyRun(const std::string& path);

class SessionRetake {
 public:
  // Takes up the run at `path` (read and checked again), warns of its torn lines and of an
  // instrument or CCMX other than the run's, and reports the fact "run_file".
  SessionRetake(const std::string& path, const Instrument& instrument, const MeasureSettings& m,
                Report& report);

  // retake N: the patch shown through `server`, read at `refresh` and appended; reports the
  // facts "reading" (the line as the run file has it) and "result" (the patch in the run's
  // analysis; null, with a warning, while the run lacks what the analysis needs). UsageError
  // for words it cannot use; Failure when the page did not paint the patch or the run file
  // could not be written.
  void retake(const std::vector<std::string>& words, pattern::PatternServer& server,
              const Refresh& refresh, Report& report);

 private:
  std::string path_;
  const MeasureSettings& measure_;
  Json settings_;
  std::vector<PlannedPatch> plan_;
  uint32_t frames_;
  std::optional<tqcolour::Curves> curves_;
  std::optional<RunWriter> writer_;
  bool tornEnd_;  // the file ends inside a line: the first line written starts a new one
};

}  // namespace cli
