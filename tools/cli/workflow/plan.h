// The patches of a run in the order they are measured: the references the analysis needs first
// (white and black, the primaries for a native target), then the sets' patches, kept in their
// order or grouped by luminance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tqcolour/patch_sets.h"
#include "workflow/run_file.h"

namespace cli {

struct PlannedPatch {
  uint32_t index = 0;  // 1 for the first of the run
  std::string set;     // "reference" for the references
  std::string name;
  std::array<int, 3> rgb{};
  // Where its window sits (the pattern window's position); none: where the screen keeps it.
  std::optional<std::array<double, 2>> at;
};

constexpr const char* kReferenceSet = "reference";

// `primaries`: also the red, green and blue the native target is made of.
std::vector<PlannedPatch> planPatches(const std::vector<tqcolour::PatchSet>& sets, bool primaries,
                                      bool byLuminance);

Json planJson(const std::vector<PlannedPatch>& plan);
// The plan as a run file's settings line holds it; throws UsageError naming what is wrong.
std::vector<PlannedPatch> planFromJson(const Json& patches, const std::string& path);

// The reference patch named `name` ("white", "black", "red", ...), or nullptr.
const PlannedPatch* findReference(const std::vector<PlannedPatch>& plan, const std::string& name);

}  // namespace cli
