// Spot readings compared and kept: L*C*h, dE2000 and dE76 to a reference, dE2000 and the u'v'
// distance to a target white, pass or fail against a tolerance, one log line per reading and
// the chromaticity plot of every reading of the run.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "command_line/options.h"
#include "line/instrument.h"
#include "output/log_file.h"
#include "output/report.h"

namespace cli {

// What one reading is compared with instead of the run's --reference and --target.
struct Comparison {
  std::optional<Xyz> reference;
  std::optional<Target> target;
};

class Spot {
 public:
  // Reports the reference and the target as facts, opens the log and writes the plot without
  // readings; throws UsageError when the log cannot be opened, Failure when the plot cannot be
  // written.
  Spot(const Plan& plan, const Instrument& instrument, Report& report);

  void setRefresh(double hz) { refreshHz_ = hz; }
  void setReference(const Xyz& reference);
  const std::optional<Xyz>& reference() const { return reference_; }
  // Adds the comparisons to a reading of `value`, seen against `white`, then logs and plots it;
  // `own` replaces the run's reference and target for this reading.
  void add(Json& reading, const Xyz& value, const std::optional<Xyz>& white,
           const Comparison& own = {});
  // Appends a line to the log, if there is one.
  void log(const Json& reading);
  // Throws Failure with kExitOutOfTolerance when a reading was beyond the tolerance.
  void checkTolerance() const;

 private:
  const Plan& plan_;
  const Instrument& instrument_;
  Report& report_;
  std::optional<Xyz> reference_;
  std::unique_ptr<LogFile> log_;
  std::optional<double> refreshHz_;
  std::vector<Chromaticity> plotted_;
  size_t readings_ = 0;
  size_t failed_ = 0;
  bool toldNoWhite_ = false;
};

// The display's white once the first reading is known: --white as given (with its luminance),
// or the first reading itself.
std::optional<Xyz> whiteAfterFirst(const MeasureSettings& m, const Xyz& first);

}  // namespace cli
