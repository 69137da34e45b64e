// The target of a run verified against a display profile (verify --profile): each patch's own
// target is what the profile predicted for its R, G, B, which the run file's settings keep, seen
// as the other targets are: adapted (Bradford) to the measured white, or at the profile's white
// with --absolute.
#pragma once

#include <string>
#include <vector>

#include "tqcolour/analysis.h"
#include "workflow/plan.h"
#include "workflow/run_file.h"

namespace cli {

struct ProfileTarget {
  tqcolour::Target target;
  Json json;  // the analysis's "target"
};

// `settings` is the settings line's "target"; UsageError naming the run file when it lacks a
// prediction the plan needs.
ProfileTarget profileTarget(const Json& settings, const tqcolour::Xyz& measuredWhite,
                            const tqcolour::Xyz& black, const std::vector<PlannedPatch>& plan,
                            const std::string& path);

}  // namespace cli
