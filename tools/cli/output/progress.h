// A progress bar on stderr, when stderr is a terminal, for calls that take longer than about a
// second: drawn from the call's expected duration by the serial callbacks while the call blocks.
#pragma once

#include <string>

namespace cli {

class Progress {
 public:
  // Turns the display on when stderr is a terminal; until then nothing is drawn.
  static void enableOnTerminal();
  // A call that should take about expectedSeconds begins.
  static void begin(const std::string& label, double expectedSeconds);
  // Redraws the bar, at most ten times a second, once the call has run for a second.
  static void tick();
  // The call ended: the bar is erased.
  static void end();
  // How much longer the last call was expected to run when it ended: after Ctrl-C, the time
  // the instrument may still be busy with the interrupted request.
  static double remainingOfLastCall();
};

// Begins the display for one call and ends it when it goes out of scope.
class ProgressScope {
 public:
  ProgressScope(const std::string& label, double expectedSeconds) {
    Progress::begin(label, expectedSeconds);
  }
  ~ProgressScope() { Progress::end(); }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
};

}  // namespace cli
