// uniformity: one cell of a grid lit after the other in the pattern window, the centre first;
// at each the person puts the instrument on the lit cell and confirms (Continue on the page, or
// Enter on the terminal), then the cell settles, is read and written to the run file. Then each
// cell's luminance and dE2000 against the centre and the criteria's verdict. --resume continues a
// run file at its first missing cell.
#include <chrono>
#include <cstdio>

#include "command_line/numbers.h"
#include "commands/commands.h"
#include "input/keys.h"
#include "line/interrupt.h"
#include "pattern/pattern_server.h"
#include "readings/measure.h"
#include "readings/patch_length.h"
#include "workflow/instrument_screen.h"
#include "workflow/open_run.h"
#include "workflow/results.h"
#include "workflow/run_file.h"
#include "workflow/sequencer.h"
#include "workflow/uniformity.h"

namespace cli {
namespace {

constexpr double kKeyPollSeconds = 0.025;
constexpr std::chrono::milliseconds kPagePoll{25};

Json settingsLine(const Plan& plan, const std::vector<PlannedPatch>& patches) {
  const UniformitySettings& u = plan.uniformity;
  const Settle& settle = plan.pattern.settle;
  Json s;
  s["type"] = "settings";
  s["grid"] = u.grid;
  s["level"] = u.level;
  s["background"] = u.background;
  s["window_percent"] = cellWindowPercent(u.grid);
  s["settle"] = settle.automatic ? Json("auto") : Json(settle.milliseconds);
  s["settle_ms"] = settle.automatic ? Json() : Json(settle.milliseconds);
  s["criteria"] = uniformityCriteriaJson();
  s["patches"] = planJson(patches);
  return s;
}

OpenRun newRun(const Plan& plan, const std::string& path, double wallSeconds) {
  std::vector<PlannedPatch> patches = uniformityPlan(plan.uniformity.grid, plan.uniformity.level);
  Json settings = settingsLine(plan, patches);
  return createRun(path, "uniformity", std::move(settings), std::move(patches), wallSeconds);
}

// The person's word that the instrument is on the lit cell: the page's Continue, or Enter on the
// terminal when standard input is one. False after Ctrl-C.
class Placement {
 public:
  Placement(pattern::PatternServer& server, size_t cells) : server_(server), cells_(cells) {
    if (input_.terminal()) keys_ = &input_;
  }

  bool operator()(const PlannedPatch& p) {
    drainKeys();
    std::string text = formatted(
        "Place the instrument on the lit cell (%u of %zu), then press Continue.", p.index, cells_);
    uint32_t question = server_.ask(text);
    std::fprintf(stderr, "tqsense-cli: %s%s\n", text.c_str(),
                 keys_ ? " (Continue on the page, or Enter here)" : "");
    std::fflush(stderr);
    while (!interrupt::requested()) {
      if (server_.answered(question, kPagePoll)) return true;
      if (keys_ && typedEnter()) {
        server_.withdraw();
        return true;
      }
    }
    server_.withdraw();
    return false;
  }

 private:
  // Keys typed before the question are not its answer.
  void drainKeys() {
    while (keys_) {
      std::optional<std::string> typed = keys_->read(0.0);
      if (!typed) keys_ = nullptr;  // the terminal went away: the page alone answers
      if (!typed || typed->empty()) return;
    }
  }

  bool typedEnter() {
    std::optional<std::string> typed = keys_->read(kKeyPollSeconds);
    if (!typed) {
      keys_ = nullptr;
      return false;
    }
    return typed->find_first_of("\r\n") != std::string::npos;
  }

  pattern::PatternServer& server_;
  size_t cells_;
  Input input_;
  Input* keys_ = nullptr;
};

}  // namespace

void runUniformity(const Plan& plan, const Instrument& instrument, Report& report) {
  RealPacer pacer;
  std::string path = plan.uniformity.run;
  if (path.empty()) path = stampedRunName("uniformity");
  OpenRun run =
      plan.uniformity.resume
          // The analysis refuses a plan that is not a grid's.
          ? resumeRun(path, "uniformity", {}, report,
                      [&](const RunRecords& records) { analyseUniformity(records, path); })
          : newRun(plan, path, pacer.wallSeconds());
  RunLengths lengths = startReading(run, plan.uniformity.resume, plan.measure, instrument,
                                    pacer.wallSeconds(), report);
  if (!run.todo.empty()) {
    std::unique_ptr<pattern::PatternServer> server = startPatternWindow(plan.pattern, report);
    PatternScreen screen(*server, run.settings.value("window_percent", 100.0),
                         run.settings.value("background", 0));
    InstrumentMeter meter(plan.measure, lengths.reading, lengths.glance, report);
    Placement placement(*server, run.plan.size());
    SequenceSettings sequence = sequenceOfRun(run.settings);
    sequence.placed = [&](const PlannedPatch& p) { return placement(p); };
    try {
      runSequence(
          run.plan, run.todo, sequence, screen, meter, pacer, run.writer,
          [&](const Json& line) { report.reading(line); }, [] { return interrupt::requested(); });
    } catch (const pattern::NotPainted& e) {
      throw Failure(std::string(e.what()) + "; --resume " + path + " continues the run",
                    kExitFailed);
    }
    server->setStatus(interrupt::requested() ? "stopped" : "done");
  }
  if (interrupt::requested()) return;
  Json analysis = analyseRunFile(path, report);
  report.fact("uniformity", analysis);
  writeReportFiles(analysis, Json(), plan.uniformity.html, plan.uniformity.pdf, "", report);
  if (failsUniformity(analysis))
    throw Failure("beyond the uniformity criteria", kExitOutOfTolerance);
}

}  // namespace cli
