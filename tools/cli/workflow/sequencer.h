// The sequencer: shows each planned patch, waits for it to be painted and to settle, reads it and
// writes the reading to the run file before the next patch; re-reads white every N patches to
// follow a drifting display; continues a run at its first missing patch; takes single patches
// again. It knows neither the page nor the instrument: a Screen shows, a Meter reads.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tqcolour/colour.h"
#include "workflow/plan.h"
#include "workflow/run_file.h"

namespace cli {

// "Show this patch and tell me when it is painted."
class Screen {
 public:
  struct Shown {
    std::array<int, 3> painted{};  // the levels the screen painted
    double acknowledgeMs = 0.0;    // from sending to the screen's word that it is painted
  };
  virtual ~Screen() = default;
  // Throws when the patch could not be shown; the message names it.
  virtual Shown show(const std::array<int, 3>& rgb) = 0;
  // The run's state for the screen's corner ("patch 3 of 27").
  virtual void status(const std::string& text) = 0;
  // Where the window of the patches shown from now on sits (none: where the screen keeps it).
  virtual void moveWindow(const std::optional<std::array<double, 2>>& at) { (void)at; }
};

class Meter {
 public:
  virtual ~Meter() = default;
  virtual tqcolour::Xyz read() = 0;
  // A short reading's Y, for the automatic settle.
  virtual double glance() = 0;
  // How long the last read() took in frame periods and seconds ("frames", "seconds"), for its
  // line; empty when the meter does not say.
  virtual Json lastLength() const { return Json::object(); }
};

// Time: the real clock in the tool, a virtual one in tests.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual void sleepMs(double ms) = 0;
  virtual double nowMs() = 0;
  // Seconds since 1970 (UTC), for the lines' time stamps.
  virtual double wallSeconds() = 0;
};

// Grey shown for a while before every N-th patch, for displays that dim on bright content.
struct InsertedGrey {
  int level = 0;
  double seconds = 0.0;
  uint32_t every = 1;
};

struct SequenceSettings {
  double settleMs = 0.0;
  // Instead of settleMs: short readings until two in a row agree within 1 % of Y (0.02 cd/m^2
  // on dark patches), at most 20 of them.
  bool settleAuto = false;
  uint32_t driftCheck = 0;  // re-read white after every N patches; 0 for never
  std::optional<InsertedGrey> insertion;
  // Asked once each patch is painted, before it settles and is read: waits for the instrument to
  // be put on it (uniformity); false stops the run there, the patch unread. None: read at once.
  std::function<bool(const PlannedPatch& patch)> placed;
};

// The pacing of a run as its settings line keeps it (verify's "settle", "settle_ms",
// "drift_check" and "insert").
SequenceSettings sequenceOfRun(const Json& settings);

// The indexes of the plan that the run's lines hold no reading of, in order.
std::vector<uint32_t> missingPatches(const std::vector<PlannedPatch>& plan,
                                     const std::vector<Json>& lines);

// Shows planned patch `p` (its window where the plan puts it), lets it settle, reads it and
// writes its "patch" line to the run; returns the line, or null when settings.placed stopped the
// run before the reading. runSequence takes each of its patches so, a session's retake one.
Json takePatch(const PlannedPatch& p, const SequenceSettings& settings, Screen& screen,
               Meter& meter, Pacer& pacer, RunWriter& run);

// Measures the plan's patches `todo` in the order given, writing a "patch" line for each (and a
// "drift" line for each re-read of white); `reading` sees each line once written, `stop` is
// asked before every patch. Returns the number of patches measured.
size_t runSequence(const std::vector<PlannedPatch>& plan, const std::vector<uint32_t>& todo,
                   const SequenceSettings& settings, Screen& screen, Meter& meter, Pacer& pacer,
                   RunWriter& run, const std::function<void(const Json&)>& reading,
                   const std::function<bool()>& stop);

// ISO 8601 in UTC with milliseconds: 2027-01-02T05:40:00.123Z.
std::string isoTime(double wallSeconds);

}  // namespace cli
