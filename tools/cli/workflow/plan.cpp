/*
 * Decides which patches a run measures and in what order, and carries that list to and from the
 * run file's JSON. planPatches builds a fresh plan, planJson stores it, and planFromJson checks
 * and rebuilds it. In a plan from either source a patch's index is its position plus one, so a
 * caller holding index n finds its patch at n - 1.
 */
#include "workflow/plan.h"

#include <algorithm>
#include <cmath>

#include "command_line/numbers.h"
#include "line/instrument.h"
#include "output/printable.h"

namespace cli {
namespace {

// Roughly the light of a patch, for grouping: Rec. 709 weights over a 2.2 power.
double roughLuminance(const std::array<int, 3>& rgb) {
  // The weights sum to 1, so white gives 1.0, while full blue (0.0722) sorts before full red
  // (0.2126) and full red before full green (0.7152).
  const double weights[] = {0.2126, 0.7152, 0.0722};
  double y = 0.0;
  for (int c = 0; c < 3; ++c) y += weights[c] * std::pow(rgb[c] / 255.0, 2.2);
  return y;
}

}  // namespace

std::vector<PlannedPatch> planPatches(const std::vector<tqcolour::PatchSet>& sets, bool primaries,
                                      bool byLuminance) {
  std::vector<PlannedPatch> plan;
  auto add = [&](const std::string& set, const std::string& name, std::array<int, 3> rgb) {
    // The index is taken from the size before the push, so the first patch gets 1. Duplicates are
    // kept: a set's own white is added besides the reference white.
    plan.push_back({static_cast<uint32_t>(plan.size() + 1), set, name, rgb, std::nullopt});
  };
  add(kReferenceSet, "white", {255, 255, 255});
  add(kReferenceSet, "black", {0, 0, 0});
  if (primaries) {
    add(kReferenceSet, "red", {255, 0, 0});
    add(kReferenceSet, "green", {0, 255, 0});
    add(kReferenceSet, "blue", {0, 0, 255});
  }
  // Everything before this position is a reference and stays out of the sort below.
  size_t first = plan.size();
  for (const tqcolour::PatchSet& set : sets) {
    for (const tqcolour::Patch& p : set.patches) add(set.name, p.name, p.rgb);
  }
  if (byLuminance) {
    // From dark to bright, so that neighbours differ little and a slow panel settles quickly.
    std::stable_sort(plan.begin() + static_cast<long>(first), plan.end(),
                     [](const PlannedPatch& a, const PlannedPatch& b) {
                       return roughLuminance(a.rgb) < roughLuminance(b.rgb);
                     });
    // The sort moved the indexes along with their patches, so they are numbered again by position.
    // With the primaries planned, first is 5 and the darkest set patch gets index 6.
    for (size_t i = first; i < plan.size(); ++i) plan[i].index = static_cast<uint32_t>(i + 1);
  }
  return plan;
}

Json planJson(const std::vector<PlannedPatch>& plan) {
  Json list = Json::array();
  for (const PlannedPatch& p : plan) {
    list.push_back({{"index", p.index}, {"set", p.set}, {"name", p.name}, {"rgb", p.rgb}});
    // The key is written only for a placed patch, because planFromJson refuses an "at" that is
    // null.
    if (p.at) list.back()["at"] = *p.at;
  }
  return list;
}

std::vector<PlannedPatch> planFromJson(const Json& patches, const std::string& path) {
  std::vector<PlannedPatch> plan;
  if (!patches.is_array() || patches.empty())
    throw UsageError(printable(path) + ": the run plans no patch");
  for (const Json& p : patches) {
    PlannedPatch planned;
    // A missing index reads as 0, which matches no position since they start at 1. The order of
    // the tests matters: p["rgb"] may only be looked up once the key is known to exist.
    bool ok = p.is_object() && p.value("index", 0u) == plan.size() + 1 && p.contains("rgb") &&
              p["rgb"].is_array() && p["rgb"].size() == 3;
    for (int c = 0; ok && c < 3; ++c) {
      ok = p["rgb"][c].is_number_integer() && p["rgb"][c].get<int>() >= 0 &&
           p["rgb"][c].get<int>() <= 255;
      if (ok) planned.rgb[c] = p["rgb"][c].get<int>();
    }
    if (!ok) {
      throw UsageError(printable(path) + ": planned patch " + std::to_string(plan.size() + 1) +
                       " is not an index and an R,G,B of 0 to 255");
    }
    if (p.contains("at")) {
      const Json& at = p["at"];
      bool placed = at.is_array() && at.size() == 2;
      for (size_t i = 0; placed && i < 2; ++i) {
        placed = at[i].is_number() && at[i].get<double>() >= 0.0 && at[i].get<double>() <= 1.0;
      }
      if (!placed) {
        throw UsageError(printable(path) + ": planned patch " + std::to_string(plan.size() + 1) +
                         " is not placed at X,Y of 0 to 1");
      }
      planned.at = std::array<double, 2>{at[0].get<double>(), at[1].get<double>()};
    }
    planned.index = static_cast<uint32_t>(plan.size() + 1);
    planned.set = p.value("set", "");
    planned.name = p.value("name", "");
    plan.push_back(planned);
  }
  return plan;
}

// The pointer goes into `plan` itself, so it holds only as long as that vector lives and is not
// changed. The set is compared too, so a set's patch that happens to be called "white" is not
// taken for the reference.
const PlannedPatch* findReference(const std::vector<PlannedPatch>& plan, const std::string& name) {
  for (const PlannedPatch& p : plan) {
    if (p.set == kReferenceSet && p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace cli
