// A session's patches: the pattern window, started with the session under --pattern, and its
// `patch` command, which answers once the page has painted the patch and it has settled, so
// that the program's next `read` measures that patch.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "command_line/pattern_settings.h"
#include "output/report.h"
#include "pattern/pattern_server.h"

namespace cli {

class SessionPatches {
 public:
  // Starts the server and reports its address (the fact "pattern"); throws Failure when it
  // cannot listen.
  SessionPatches(const PatternSettings& settings, Report& report);

  // patch R G B [options]: what the reply says of the patch (its sequence number, levels, timing),
  // once painted and settled. `glance` takes a short reading
  // and returns its Y, for --settle auto. Throws Failure, naming the patch, when the page does
  // not paint it in time; UsageError for words it cannot use.
  Json patch(const std::vector<std::string>& words, const std::function<double()>& glance);
  // The pattern window, for the retakes of a run.
  pattern::PatternServer& server() { return server_; }

 private:
  PatternSettings settings_;
  pattern::PatternServer server_;
  uint32_t patches_ = 0;
};

}  // namespace cli
