// verify: the patch sets shown one by one in the pattern window (through calibration curves when
// --curves gives them), each read once painted and settled and written to the run file at once;
// then the analysis, the pass or fail of the tolerance and the HTML page. --resume continues a run
// file (and --retake measures chosen patches of it again) with the settings the file holds.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "command_line/numbers.h"
#include "commands/commands.h"
#include "line/interrupt.h"
#include "pattern/pattern_server.h"
#include "readings/measure.h"
#include "readings/patch_length.h"
#include "tqcolour/calibration_curves.h"
#include "workflow/instrument_screen.h"
#include "workflow/open_run.h"
#include "workflow/plan.h"
#include "workflow/results.h"
#include "workflow/run_file.h"
#include "workflow/sequencer.h"
#include "workflow/verification.h"

namespace cli {
namespace {

Json settingsLine(const Plan& plan, const std::vector<PlannedPatch>& patches) {
  const VerifySettings& v = plan.verify;
  Json s;
  s["type"] = "settings";
  s["target"] = v.target;
  s["tolerance"] = v.tolerance;
  s["order"] = v.byLuminance ? "luminance" : "kept";
  s["drift_check"] = v.driftCheck;
  const Settle& settle = plan.pattern.settle;
  s["settle"] = settle.automatic ? Json("auto") : Json(settle.milliseconds);
  s["settle_ms"] = settle.automatic ? Json() : Json(settle.milliseconds);
  const std::optional<Insertion>& insert = plan.pattern.insertion;
  s["insert"] =
      insert
          ? Json{{"level", insert->level}, {"seconds", insert->seconds}, {"every", insert->every}}
          : Json();
  s["window_percent"] = v.windowPercent;
  s["background"] = v.background;
  // The curves' text as read, so that a resume shows through the same ones and a report says
  // what was measured; each patch's line has the levels painted.
  s["curves"] = v.curves ? Json{{"file", v.curves->name},
                                {"entries", v.curves->curves.channel[0].size()},
                                {"text", v.curves->text}}
                         : Json();
  Json sets = Json::array();
  for (const tqcolour::PatchSet& set : v.sets) {
    sets.push_back({{"name", set.name}, {"source", set.source}, {"count", set.patches.size()}});
  }
  s["sets"] = sets;
  s["patches"] = planJson(patches);
  return s;
}

OpenRun newRun(const Plan& plan, const std::string& path, double wallSeconds) {
  const VerifySettings& v = plan.verify;
  std::vector<PlannedPatch> patches =
      planPatches(v.sets, v.target.value("space", "") == "native", v.byLuminance);
  Json settings = settingsLine(plan, patches);
  return createRun(path, "verify", std::move(settings), std::move(patches), wallSeconds);
}

}  // namespace

void runVerify(const Plan& plan, const Instrument& instrument, Report& report) {
  RealPacer pacer;
  VerifySettings v = plan.verify;
  if (v.run.empty()) v.run = stampedRunName("verify");
  Plan withRun = plan;
  withRun.verify.run = v.run;
  OpenRun run = v.resume ? resumeRun(v.run, "verify", v.retake, report)
                         : newRun(withRun, v.run, pacer.wallSeconds());
  std::optional<tqcolour::Curves> curves = curvesOfRun(run.settings, v.run);
  RunLengths lengths =
      startReading(run, v.resume, plan.measure, instrument, pacer.wallSeconds(), report);
  if (!run.todo.empty()) {
    std::unique_ptr<pattern::PatternServer> server = startPatternWindow(plan.pattern, report);
    PatternScreen screen(*server, run.settings.value("window_percent", 100.0),
                         run.settings.value("background", 0));
    if (curves) screen.setCurves(curves->channel);
    InstrumentMeter meter(plan.measure, lengths.reading, lengths.glance, report);
    try {
      runSequence(
          run.plan, run.todo, sequenceOfRun(run.settings), screen, meter, pacer, run.writer,
          [&](const Json& line) { report.reading(line); }, [] { return interrupt::requested(); });
    } catch (const pattern::NotPainted& e) {
      throw Failure(std::string(e.what()) + "; --resume " + v.run + " continues the run",
                    kExitFailed);
    }
    server->setStatus(interrupt::requested() ? "stopped" : "done");
  }
  if (interrupt::requested()) return;
  Json analysis = analyseRun(readRunFile(v.run), v.run);
  report.fact("verification", analysis);
  writeReportFiles(analysis, Json(), v.html, v.pdf, "", report);
  if (failsTolerance(analysis)) throw Failure("beyond the tolerance", kExitOutOfTolerance);
}

}  // namespace cli
