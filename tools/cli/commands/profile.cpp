// profile: black, the primaries, greys and the colour checker's colours read through the
// calibration curves (when --curves gives them), an ICC display profile made of them with Little
// CMS and written whole, with the curves in its vcgt tag; the colour checker's colours then
// compared with what the profile predicts for them. --cube also writes a 3D LUT from a video space
// to the display through the profile.
#include <cmath>

#include "commands/commands.h"
#include "line/interrupt.h"
#include "output/exit_codes.h"
#include "platform/output_file.h"
#include "readings/patch_length.h"
#include "tqcolour/display_profile.h"
#include "tqcolour/patch_sets.h"
#include "workflow/instrument_screen.h"
#include "workflow/open_run.h"
#include "workflow/plan.h"

namespace cli {
namespace {

// Measures a fixed list of patches on the display, turns the readings into a display profile and
// checks that profile against readings it was not built from. The patch list sets the order:
// primaries, a grey ramp from black to full white, then the check colours. Each finished reading
// becomes a JSON line that is kept in memory, and the set name in that line decides whether it
// feeds the profile or the check. Black and white are taken from the two ends of the ramp, so its
// order matters.
std::vector<PlannedPatch> profilePlan(uint32_t steps) {
  std::vector<PlannedPatch> plan;
  auto add = [&](const std::string& set, const std::string& name, std::array<int, 3> rgb) {
    // The index is the patch's place in the plan, counted from 1 across all the sets.
    plan.push_back({static_cast<uint32_t>(plan.size() + 1), set, name, rgb, std::nullopt});
  };
  add("primaries", "red", {255, 0, 0});
  add("primaries", "green", {0, 255, 0});
  add("primaries", "blue", {0, 0, 255});
  for (uint32_t i = 0; i < steps; ++i) {
    // Needs at least two steps, as the divisor is steps - 1. Five steps give 0, 64, 128, 191 and
    // 255: 63.75 rounds to 64 and 127.5 to 128.
    int l = static_cast<int>(std::lround(255.0 * i / (steps - 1)));
    add("greyscale", "grey " + std::to_string(l), {l, l, l});
  }
  tqcolour::PatchSet checker = tqcolour::builtinSet("colorchecker");
  for (const tqcolour::Patch& p : checker.patches) add("check", p.name, p.rgb);
  return plan;
}

tqcolour::ProfileMeasurements measurementsOf(const std::vector<Json>& lines) {
  tqcolour::ProfileMeasurements m;
  for (const Json& line : lines) {
    std::string set = line.value("set", "");
    std::array<int, 3> rgb = line["rgb"];
    Xyz v = xyzOfLine(line);
    // The first channel that is not zero picks the slot, so 0, 255, 0 goes to slot 1. This holds
    // only while each primary drives a single channel.
    if (set == "primaries") m.primaries[rgb[0] ? 0 : rgb[1] ? 1 : 2] = v;
    if (set == "greyscale") m.greys.push_back({rgb[0] / 255.0, v});
  }
  // The first grey must be the level 0 patch, and there must be one: front() on an empty list is
  // undefined.
  m.black = m.greys.front().xyz;
  return m;
}

// The colour checker's colours against the profile's prediction, seen against the white.
Json checkOf(const std::vector<uint8_t>& profile, const std::vector<Json>& lines,
             const Xyz& white) {
  double sum = 0.0, worst = 0.0;
  size_t n = 0;
  for (const Json& line : lines) {
    if (line.value("set", "") != "check") continue;
    std::array<int, 3> rgb = line["rgb"];
    // The profile is asked in device values from 0 to 1, so a channel at 51 goes in as 0.2.
    Xyz predicted =
        tqcolour::predictXyz(profile, white, rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0);
    double de = tqcolour::deltaE2000(xyzOfLine(line), predicted, white);
    sum += de;
    worst = std::max(worst, de);
    ++n;
  }
  // With no check lines the average is reported as 0 rather than dividing by zero; the patch count
  // of 0 tells the two cases apart.
  return {{"patches", n}, {"average_de2000", n ? sum / n : 0.0}, {"max_de2000", worst}};
}

// Turns a failed write into a Failure that names which output was lost and carries the exit code.
void write(const std::string& path, const std::string& bytes, const char* what) {
  try {
    replaceFile(path, bytes);
  } catch (const std::runtime_error& e) {
    throw Failure(std::string("the ") + what + " was not written: " + e.what(), kExitFailed);
  }
}

}  // namespace

void runProfile(const Plan& plan, const Instrument& instrument, Report& report) {
  const ProfileSettings& p = plan.profile;
  RealPacer pacer;
  Refresh refresh = establishRefresh(plan.measure, report);
  Length reading = lengthOf(plan.measure.duration, refresh, kFrameArgumentMax, report);
  Length glance = lengthFor(kGlanceFrames, refresh, kFrameArgumentMax);
  std::unique_ptr<pattern::PatternServer> server = startPatternWindow(plan.pattern, report);
  PatternScreen screen(*server, p.windowPercent, p.background);
  // Set before the first patch is shown, because the same curves go into the profile request below
  // and the readings have to be taken through them.
  if (p.curves) screen.setCurves(p.curves->channel);
  InstrumentMeter meter(plan.measure, reading, glance, report);
  std::string runPath = p.out + ".ndjson";
  RunWriter run = RunWriter::create(runPath);
  run.write(runLine("profile", pacer.wallSeconds()));
  run.write(instrumentLine(instrument, refresh, reading, plan.measure, pacer.wallSeconds()));
  report.fact("run_file", {{"path", runPath}, {"resumed", false}});
  std::vector<PlannedPatch> patches = profilePlan(p.steps);
  std::vector<Json> lines;
  std::vector<uint32_t> all;
  for (const PlannedPatch& q : patches) all.push_back(q.index);
  runSequence(
      patches, all, sequenceOf(plan.pattern), screen, meter, pacer, run,
      [&](const Json& line) {
        // Kept besides being reported, since the profile and its check are both computed from
        // these lines after the sequence ends.
        lines.push_back(line);
        report.reading(line);
      },
      [] { return interrupt::requested(); });
  // An interrupted run stops here, before a profile is built from an incomplete set of readings.
  if (interrupt::requested()) return;
  server->setStatus("done");

  tqcolour::ProfileRequest request;
  request.measured = measurementsOf(lines);
  request.version = p.v4 ? tqcolour::IccVersion::k4_3 : tqcolour::IccVersion::k2_4;
  request.calibration = p.curves;
  request.text = {p.description.empty() ? "Display profile made by tqsense-cli" : p.description,
                  p.copyright.empty() ? "No copyright, use freely" : p.copyright, "tqsense",
                  p.model.empty() ? "display" : p.model};
  std::vector<uint8_t> profile;
  try {
    profile = tqcolour::buildDisplayProfile(request);
  } catch (const std::exception& e) {
    throw Failure(std::string("the readings make no profile: ") + e.what(), kExitFailed);
  }
  write(p.out, std::string(profile.begin(), profile.end()), "profile");
  // The last grey is the 255 patch. This is a reference into the request's list, so the greys must
  // not change while it is used.
  const Xyz& white = request.measured.greys.back().xyz;
  Json fact = {{"file", p.out},
               {"version", p.v4 ? "4.3" : "2.4"},
               {"bytes", profile.size()},
               {"white", {{"X", white.x}, {"Y", white.y}, {"Z", white.z}}},
               {"black_cd_m2", request.measured.black.y},
               {"curves", p.curvesFile.empty() ? Json() : Json(p.curvesFile)},
               {"check", checkOf(profile, lines, white)}};
  // The cube is computed from the finished profile and written after it, so a cube that cannot be
  // written still leaves the profile on disk.
  if (!p.cube.empty()) {
    std::string cube = tqcolour::cubeLut(
        profile, p.cubeSrgb ? tqcolour::VideoSpace::kSrgb : tqcolour::VideoSpace::kRec709,
        p.cubeSize, request.measured.black.y, white.y, request.text.description);
    write(p.cube, cube, "3D LUT");
    fact["cube"] = {{"file", p.cube},
                    {"size", p.cubeSize},
                    {"from", p.cubeSrgb ? "sRGB" : "Rec. 709 with BT.1886"}};
  }
  report.fact("profile", fact);
}

}  // namespace cli
