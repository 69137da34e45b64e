// What the commands that show patches share: the pattern window started for the run, a Screen
// over it (through calibration curves when there are some), a Meter over the instrument and the
// real clock.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "command_line/options.h"
#include "output/report.h"
#include "pattern/pattern_server.h"
#include "readings/measure.h"
#include "tqcolour/calibration_curves.h"
#include "workflow/sequencer.h"

namespace cli {

// Starts the server, reports its address (the fact "pattern") and tells the person where to
// open it; throws Failure when it cannot listen.
std::unique_ptr<pattern::PatternServer> startPatternWindow(const PatternSettings& settings,
                                                           Report& report);

// Patches through the pattern window, in its window on its background.
class PatternScreen : public Screen {
 public:
  PatternScreen(pattern::PatternServer& server, double windowPercent, int background);
  // Curves applied to every level the page paints from now on (empty: none).
  void setCurves(const std::array<std::vector<double>, 3>& curves) { base_.curves = curves; }
  Shown show(const std::array<int, 3>& rgb) override;
  void status(const std::string& text) override { server_.setStatus(text); }
  void moveWindow(const std::optional<std::array<double, 2>>& at) override { base_.position = at; }

 private:
  pattern::PatternServer& server_;
  pattern::Patch base_;
};

// The calibration curves a verify run's settings line shows its patches through, if any;
// UsageError naming `path` when they cannot be read.
std::optional<tqcolour::Curves> curvesOfRun(const Json& settings, const std::string& path);

// Readings of the instrument, through the CCMX when there is one; each patch as long as its
// luminance asks (readings/patch_length.h), the rule reported as the fact "reading_rule".
class InstrumentMeter : public Meter {
 public:
  InstrumentMeter(const MeasureSettings& m, const Length& reading, const Length& glance,
                  Report& report);
  Xyz read() override;
  double glance() override;
  Json lastLength() const override;

 private:
  Xyz corrected(const Xyz& v) const { return m_.ccmx ? applyCcmx(*m_.ccmx, v) : v; }
  const MeasureSettings& m_;
  Length reading_, glance_, last_;
  Report& report_;
};

// The real clock; Ctrl-C ends a wait.
class RealPacer : public Pacer {
 public:
  void sleepMs(double ms) override;
  double nowMs() override;
  double wallSeconds() override;
};

// The sequencer's pacing from the pattern window's settings.
SequenceSettings sequenceOf(const PatternSettings& settings);

}  // namespace cli
