// A run file being measured: a new one, or one taken up again where it stopped (--resume), for
// the commands that measure a plan of patches (verify, uniformity).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_line/options.h"
#include "line/instrument.h"
#include "output/report.h"
#include "readings/measure.h"
#include "workflow/plan.h"
#include "workflow/run_file.h"

namespace cli {

struct OpenRun {
  RunWriter writer;
  Json settings;  // the settings line, which holds the plan
  std::vector<PlannedPatch> plan;
  std::vector<uint32_t> todo;      // the patches to take, in order
  std::optional<uint32_t> frames;  // resumed: the frame periods the run was last read with
};

// A run file's first line: what wrote it, in which format, for which command, when.
Json runLine(const std::string& command, double wallSeconds);
// The line that says which instrument reads the patches that follow, at what rate, how long.
Json instrumentLine(const Instrument& instrument, const Refresh& refresh, const Length& reading,
                    const MeasureSettings& m, double wallSeconds);

// A new run file at `path`, written by `command`: its first line and `settings`; every patch of
// `plan` is to be taken. Throws UsageError when the file exists or cannot be made.
OpenRun createRun(const std::string& path, const std::string& command, Json settings,
                  std::vector<PlannedPatch> plan, double wallSeconds);

// The run file at `path` taken up again, its torn lines said as warnings. The patches to take are
// `retake` (numbers of the plan), or else the missing ones. Throws UsageError, naming the file,
// when it is not a run of `command`, holds no settings line, or `check` refuses its records; the
// file is opened only after that.
OpenRun resumeRun(const std::string& path, const std::string& command,
                  const std::vector<uint32_t>& retake, Report& report,
                  const std::function<void(const RunRecords&)>& check = {});

// How long the run's patches are read, and the short glance that settles them.
struct RunLengths {
  Length reading;
  Length glance;
};

// Says the run file (the fact "run_file"), finds the refresh rate and writes the run's
// "instrument" line: which instrument reads, at what rate, for how long. The reading is as the
// command line gives it, or else as long as the resumed run was read, so that one run holds
// readings of one length.
RunLengths startReading(OpenRun& run, bool resumed, const MeasureSettings& m,
                        const Instrument& instrument, double wallSeconds, Report& report);

}  // namespace cli
