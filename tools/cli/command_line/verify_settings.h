// The settings of verify, report and ccmx make: the patch sets, the target, the tolerance, the
// pacing and the files, each checked before the instrument is started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line/calibrate_settings.h"
#include "tqcolour/patch_sets.h"
#include "workflow/run_file.h"

namespace cli {

struct VerifySettings {
  std::vector<tqcolour::PatchSet> sets;
  // What the run file's settings line keeps: {"space", "eotf", "white", "luminance", "absolute"},
  // or for --profile {"profile", "luminance", "absolute"}.
  Json target = Json::object();
  Json tolerance;  // {"avg", "max", "gamma"}, or null
  bool byLuminance = false;
  uint32_t driftCheck = 0;
  std::string run;               // the run file to write
  bool resume = false;           // --resume: `run` exists and is continued
  std::vector<uint32_t> retake;  // --retake: these patches of the resumed run again
  std::string html;              // --html FILE
  std::string pdf;               // --pdf FILE
  double windowPercent = 10.0;
  int background = 0;
  // --curves: the patches shown through these calibration curves, read before start-up.
  std::optional<CurvesFile> curves;
};

struct ReportSettings {
  std::string run, compare, html, cgats, pdf;
};

struct CcmxMakeSettings {
  std::string reference, measured, out, display;
};

// --patches: built-in set names or CSV files, comma-separated; UsageError naming what is wrong.
std::vector<tqcolour::PatchSet> loadPatchSets(const std::vector<std::string>& givenSets);
// --target-space, --eotf, --white, --luminance and --absolute as the run file keeps them.
Json targetJson(const std::string& space, const std::string& eotf, const std::string& white,
                const std::string& luminance, bool absolute);
// --profile NAME.icc with --luminance and --absolute: the profile read and checked, named by its
// description and ID, with what it predicts for every R, G, B the run shows (the PCS's X, Y, Z),
// so that the run file alone makes the analysis. UsageError naming the file and why.
Json profileTargetJson(const std::string& path, const std::vector<tqcolour::PatchSet>& sets,
                       const std::string& luminance, bool absolute);
// avg=A,max=M[,gamma=G], each at least one of them.
Json parseVerifyTolerance(const std::string& text);
// 1-based patch numbers, comma-separated.
std::vector<uint32_t> parseIndexes(const std::string& text, const std::string& what);

}  // namespace cli
