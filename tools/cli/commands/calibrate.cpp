// calibrate: the display's black, primaries and greys read through the pattern window, three
// curves computed that make every grey hit the target white and tone response, then greys
// measured through the curves (the page applies them to the 8-bit levels it paints) and the
// curves refined until the greyscale's average dE2000 is at most the goal or the passes have
// run; the curves are written to --out. With --adjust, white is shown first and its distance
// from the target redrawn at every reading, so that the monitor's own controls do the most.
#include <cmath>
#include <cstdio>

#include "command_line/numbers.h"
#include "commands/commands.h"
#include "line/interrupt.h"
#include "output/exit_codes.h"
#include "platform/output_file.h"
#include "platform/platform.h"
#include "readings/patch_length.h"
#include "tqcolour/matrices.h"
#include "workflow/instrument_screen.h"
#include "workflow/open_run.h"
#include "workflow/plan.h"

namespace cli {
namespace {

constexpr double kLowestGraded = 0.05;  // greys below 5 % are too dark to grade by dE

int levelOf(uint32_t step, uint32_t steps) {
  return static_cast<int>(std::lround(255.0 * step / (steps - 1)));
}

std::vector<PlannedPatch> greyPlan(uint32_t steps, bool primaries) {
  std::vector<PlannedPatch> plan;
  auto add = [&](const std::string& set, const std::string& name, std::array<int, 3> rgb) {
    plan.push_back({static_cast<uint32_t>(plan.size() + 1), set, name, rgb, std::nullopt});
  };
  if (primaries) {
    add("primaries", "red", {255, 0, 0});
    add("primaries", "green", {0, 255, 0});
    add("primaries", "blue", {0, 0, 255});
  }
  for (uint32_t i = 0; i < steps; ++i) {
    int l = levelOf(i, steps);
    add("greyscale", "grey " + std::to_string(l), {l, l, l});
  }
  return plan;
}

std::vector<uint32_t> allOf(const std::vector<PlannedPatch>& plan) {
  std::vector<uint32_t> todo;
  for (const PlannedPatch& p : plan) todo.push_back(p.index);
  return todo;
}

// One pass: the plan shown and read, each reading in the run file, its lines returned.
class Passes {
 public:
  Passes(const Plan& plan, Screen& screen, Meter& meter, RunWriter& run, Report& report,
         uint32_t patchesAtMost)
      : settings_(sequenceOf(plan.pattern)),
        screen_(screen),
        meter_(meter),
        run_(run),
        report_(report),
        left_(patchesAtMost) {}

  std::vector<Json> measure(const std::vector<PlannedPatch>& plan, const std::string& title) {
    std::vector<Json> lines;
    run_.write({{"type", "pass"}, {"title", title}});
    runSequence(
        plan, allOf(plan), settings_, screen_, meter_, pacer_, run_,
        [&](const Json& line) {
          lines.push_back(line);
          report_.reading(line);
          progress(title, lines.size(), plan.size());
        },
        [] { return interrupt::requested(); });
    if (interrupt::requested()) throw Failure("interrupted", kExitFailed);
    return lines;
  }

 private:
  // The time left, from the time per patch so far, for the most patches still to come.
  void progress(const std::string& title, size_t done, size_t of) {
    --left_;
    ++measured_;
    if (measured_ == 1) started_ = pacer_.nowMs();
    if (!isTerminal(stderr) || measured_ < 2) return;
    double perPatch = (pacer_.nowMs() - started_) / (measured_ - 1);
    int seconds = static_cast<int>(perPatch * left_ / 1000.0);
    std::fprintf(stderr, "\r\033[Ktqsense-cli: %s: patch %zu of %zu, at most %d:%02d left",
                 title.c_str(), done, of, seconds / 60, seconds % 60);
    if (done == of) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

  SequenceSettings settings_;
  Screen& screen_;
  Meter& meter_;
  RunWriter& run_;
  Report& report_;
  RealPacer pacer_;
  uint32_t left_;
  uint32_t measured_ = 0;
  double started_ = 0.0;
};

tqcolour::DisplayResponse responseOf(const std::vector<Json>& lines) {
  tqcolour::DisplayResponse d;
  for (const Json& line : lines) {
    std::array<int, 3> rgb = line["rgb"];
    Xyz v = xyzOfLine(line);
    if (rgb == std::array<int, 3>{255, 0, 0}) d.primaries[0] = v;
    if (rgb == std::array<int, 3>{0, 255, 0}) d.primaries[1] = v;
    if (rgb == std::array<int, 3>{0, 0, 255}) d.primaries[2] = v;
    if (rgb[0] == rgb[1] && rgb[1] == rgb[2]) d.greys.push_back({rgb[0] / 255.0, v});
  }
  d.black = d.greys.front().xyz;
  return d;
}

tqcolour::Chromaticity uvOf(const Xyz& v) {
  double d = v.x + 15.0 * v.y + 3.0 * v.z;
  return {4.0 * v.x / d, 9.0 * v.y / d};
}

// The point gamma of a grey over the black: log of its share of white's light, over log v.
double pointGamma(double y, double black, double white, double v) {
  return std::log((y - black) / (white - black)) / std::log(v);
}

// How far the greys measured through the curves are from the plan's.
Json gradeGreys(const tqcolour::CalibrationPlan& plan, const tqcolour::DisplayResponse& native,
                const tqcolour::CalibrationTarget& target,
                const std::vector<tqcolour::GreyStep>& greys) {
  double sum = 0.0, worst = 0.0, gammaOff = 0.0;
  size_t graded = 0;
  const Xyz& white = greys.back().xyz;
  for (const tqcolour::GreyStep& g : greys) {
    Xyz aim = tqcolour::targetGrey(plan, native, target, g.drive);
    if (g.drive >= kLowestGraded) {
      double de = tqcolour::deltaE2000(g.xyz, aim, plan.white);
      sum += de;
      worst = std::max(worst, de);
      ++graded;
    }
    if (g.drive >= 0.1 - 1e-9 && g.drive <= 0.9 + 1e-9) {
      double k = native.black.y;
      double measured = pointGamma(g.xyz.y, k, white.y, g.drive);
      double wanted = pointGamma(aim.y, k, plan.white.y, g.drive);
      gammaOff = std::max(gammaOff, std::fabs(measured - wanted));
    }
  }
  tqcolour::Chromaticity a = uvOf(white), b = uvOf(plan.white);
  return {{"average_de2000", graded ? sum / graded : 0.0},
          {"max_de2000", worst},
          {"gamma_max_off", gammaOff},
          {"white_du_v", std::hypot(a.x - b.x, a.y - b.y)},
          {"white_cd_m2", white.y}};
}

std::vector<tqcolour::GreyStep> greysOf(const std::vector<Json>& lines) {
  std::vector<tqcolour::GreyStep> greys;
  for (const Json& line : lines) {
    std::array<int, 3> rgb = line["rgb"];
    greys.push_back({rgb[0] / 255.0, xyzOfLine(line)});
  }
  return greys;
}

Json targetFact(const CalibrateSettings& c, const tqcolour::CalibrationPlan& plan) {
  return {{"white", {{"name", c.whiteName}, {"x", c.white.x}, {"y", c.white.y}}},
          {"eotf", tqcolour::eotfName(c.eotf)},
          {"luminance", c.luminance ? Json(*c.luminance) : Json("native")},
          {"black", c.black ? Json(*c.black) : Json("native")},
          {"aimed_white", {{"X", plan.white.x}, {"Y", plan.white.y}, {"Z", plan.white.z}}},
          {"aimed_black_cd_m2", plan.blackLuminance},
          {"notes", plan.notes},
          {"goal_average_de2000", c.goal},
          {"levels", "8-bit: the page applies the curves to the 8-bit levels it paints"}};
}

// --adjust: white, read again and again, with how far it is from the target in luminance and in
// each of red, green and blue (in the display's own primaries), as bars in the terminal and on
// the page.
void adjustWhite(const CalibrateSettings& c, const tqcolour::DisplayResponse& native,
                 PatternScreen& screen, pattern::PatternServer& server, Meter& meter,
                 Report& report) {
  std::array<Xyz, 3> p = native.primaries;
  tqcolour::Matrix3 a{
      {{p[0].x, p[1].x, p[2].x}, {p[0].y, p[1].y, p[2].y}, {p[0].z, p[1].z, p[2].z}}};
  std::optional<tqcolour::Matrix3> toRgb = tqcolour::inverse(a);
  if (!toRgb) throw Failure("the primaries measured span no gamut", kExitFailed);
  screen.show({255, 255, 255});
  screen.status("adjusting white");
  pattern::Adjustment bars;
  bars.targetWhite = c.whiteName;
  bars.targetLuminance = c.luminance;
  while (!interrupt::requested()) {
    Xyz w = meter.read();
    double luminance = c.luminance.value_or(w.y);
    Xyz aim = tqcolour::xyzOf(c.white, luminance);
    Xyz have = tqcolour::applyMatrix(*toRgb, w), want = tqcolour::applyMatrix(*toRgb, aim);
    std::array<double, 3> off{100.0 * (have.x / want.x - 1), 100.0 * (have.y / want.y - 1),
                              100.0 * (have.z / want.z - 1)};
    double luminanceOff = 100.0 * (w.y / luminance - 1);
    auto bar = [](double percent) {
      int n = static_cast<int>(std::lround(std::clamp(percent, -10.0, 10.0)));
      std::string s(21, ' ');
      s[10] = '|';
      for (int i = 1; i <= std::abs(n); ++i) s[10 + (n > 0 ? i : -i)] = n > 0 ? '+' : '-';
      return "[" + s + "]";
    };
    std::string text = formatted(
        "Y %.1f of %.1f cd/m^2 (%+.1f %%)  R %+5.1f %% %s  G %+5.1f %% %s"
        "  B %+5.1f %% %s",
        w.y, luminance, luminanceOff, off[0], bar(off[0]).c_str(), off[1], bar(off[1]).c_str(),
        off[2], bar(off[2]).c_str());
    ++bars.reading;
    bars.luminance = w.y;
    bars.luminanceOffPercent = luminanceOff;
    bars.rgbOffPercent = off;
    server.setAdjustment(bars);
    report.reading({{"type", "adjust"},
                    {"X", w.x},
                    {"Y", w.y},
                    {"Z", w.z},
                    {"luminance_off_percent", luminanceOff},
                    {"rgb_off_percent", {off[0], off[1], off[2]}},
                    {"text", text}});
  }
}

}  // namespace

void runCalibrate(const Plan& plan, const Instrument& instrument, Report& report) {
  const CalibrateSettings& c = plan.calibrate;
  RealPacer pacer;
  Refresh refresh = establishRefresh(plan.measure, report);
  Length reading = lengthOf(plan.measure.duration, refresh, kFrameArgumentMax, report);
  Length glance = lengthFor(kGlanceFrames, refresh, kFrameArgumentMax);
  // --adjust may go without --out: its run file is then named after the command.
  std::string runPath = stampedRunName(c.out.empty() ? "calibrate" : c.out);
  RunWriter run = RunWriter::create(runPath);
  run.write(runLine("calibrate", pacer.wallSeconds()));
  run.write(instrumentLine(instrument, refresh, reading, plan.measure, pacer.wallSeconds()));
  report.fact("run_file", {{"path", runPath}, {"resumed", false}});
  std::unique_ptr<pattern::PatternServer> server = startPatternWindow(plan.pattern, report);
  PatternScreen screen(*server, c.windowPercent, c.background);
  InstrumentMeter meter(plan.measure, reading, glance, report);
  uint32_t most = (c.steps + 3) + c.passes * c.steps;
  Passes passes(plan, screen, meter, run, report, most);

  // --adjust needs only black, white and the primaries to say how far white is.
  tqcolour::DisplayResponse native =
      responseOf(passes.measure(greyPlan(c.adjust ? 2 : c.steps, true), "native"));
  if (c.adjust) {
    adjustWhite(c, native, screen, *server, meter, report);
    return;
  }
  tqcolour::CalibrationTarget target{c.white, c.luminance, c.black, toneOf(c.eotf)};
  tqcolour::CalibrationPlan aim;
  try {
    aim = tqcolour::planCurves(native, target);
  } catch (const std::invalid_argument& e) {
    throw Failure(std::string("the display's readings make no calibration: ") + e.what(),
                  kExitFailed);
  }
  for (const std::string& note : aim.notes) report.warning(note);
  report.fact("calibration_target", targetFact(c, aim));
  std::vector<PlannedPatch> greys = greyPlan(c.steps, false);
  // The curves of the best pass are written: a refinement that chased noise is not kept.
  Json best, graded = Json::array();
  tqcolour::Curves bestCurves = aim.curves;
  for (uint32_t pass = 1; pass <= c.passes; ++pass) {
    screen.setCurves(aim.curves.channel);
    std::vector<tqcolour::GreyStep> through =
        greysOf(passes.measure(greys, "pass " + std::to_string(pass)));
    Json result = gradeGreys(aim, native, target, through);
    result["pass"] = pass;
    graded.push_back(result);
    run.write({{"type", "graded"}, {"result", result}});
    if (best.is_null() || result["average_de2000"] < best["average_de2000"]) {
      best = result;
      bestCurves = aim.curves;
    }
    if (result["average_de2000"].get<double>() <= c.goal || pass == c.passes) break;
    aim.curves = tqcolour::refineCurves(aim, native, target, through);
  }
  try {
    replaceFile(c.out, tqcolour::curvesText(bestCurves));
  } catch (const std::runtime_error& e) {
    throw Failure(std::string("the curves were not written: ") + e.what(), kExitFailed);
  }
  server->setStatus("done");
  report.fact("calibration", {{"curves", c.out}, {"passes", graded}, {"result", best}});
}

}  // namespace cli
