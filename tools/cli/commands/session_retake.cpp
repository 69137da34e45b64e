/*
 * Takes up a verify run for a session and measures single patches of it again. The constructor
 * reads and checks the run, opens it for appending and keeps its settings, plan, frame count and
 * curves. Each retake builds its screen and meter from these, hands the writer to takePatch and
 * then reads the file again for the patch's new result. A line of the wrong shape is a UsageError
 * while the run is taken up, but only a warning when a result is looked up after a retake.
 */
#include "commands/session_retake.h"

#include "command_line/numbers.h"
#include "output/exit_codes.h"
#include "output/printable.h"
#include "workflow/instrument_screen.h"
#include "workflow/sequencer.h"
#include "workflow/verification.h"

namespace cli {
namespace {

// Works on the lines already read and lets Json exceptions pass to readVerifyRun, which names the
// file in its error.
VerifyRun checkedRun(RunRecords records, const std::string& path) {
  const Json& command = records.lines.front().value("command", Json());
  if (command != "verify") {
    throw UsageError(printable(path) + " is " +
                     (command.is_string() ? "a run of " + printable(command.get<std::string>())
                                          : std::string("a run of no command")) +
                     ", not of verify: retake takes the patches of a verify run");
  }
  VerifyRun run;
  for (const Json& line : records.lines) {
    std::string type = line.value("type", "");
    // The first settings line holds for the whole run, but the last instrument line wins: after
    // settings, instrument, patch, instrument, the frames come from the second instrument line.
    if (type == "settings" && run.settings.is_null()) run.settings = line;
    if (type == "instrument") run.instrument = line;
  }
  if (run.settings.is_null()) {
    throw UsageError(printable(path) + ": the run holds no whole settings line");
  }
  run.plan = planFromJson(run.settings.value("patches", Json()), path);
  // value() throws on anything but an object, so a run without an instrument line is turned into
  // null here and gets the clearer error below.
  const Json& frames = run.instrument.is_object() ? run.instrument.value("frames", Json()) : Json();
  // The type test also refuses a negative number or a fraction, which get<uint32_t>() would
  // convert without complaint.
  if (!frames.is_number_unsigned() || frames.get<uint32_t>() == 0) {
    throw UsageError(printable(path) +
                     ": the run holds no whole instrument line with its reading length; verify "
                     "--resume continues it");
  }
  run.frames = frames.get<uint32_t>();
  run.curves = curvesOfRun(run.settings, path);
  // Moved last, since the loop and the command check above read from it.
  run.records = std::move(records);
  return run;
}

// A value of the run's instrument line that differs from this session's, said as a warning.
void warnIfOther(const Json& run, const Json& session, const std::string& what,
                 const std::string& path, Report& report) {
  // Two nulls are equal, so a run and a session that both lack the value give no warning.
  if (run == session) return;
  auto named = [](const Json& v) {
    return v.is_string() ? printable(v.get<std::string>()) : "none";
  };
  report.warning(path + " was read with " + what + " " + named(run) + ", this session with " +
                 named(session) + ": its retakes are not read as its other patches were");
}

// The patch `index` in the run's analysis, or null with a warning when the run cannot be
// analysed yet (no white or black reading).
Json resultOf(const std::string& path, uint32_t index, Report& report) {
  // Reads the file anew instead of using lines held in memory, so that the reading just appended
  // is counted.
  try {
    Json analysis = analyseRun(readRunFile(path), path);
    for (const Json& patch : analysis["patches"]) {
      // Patch numbers start at 1, so the 0 that stands in for an absent index matches no retake.
      if (patch.value("index", 0u) == index) return patch;
    }
  } catch (const UsageError& e) {
    report.warning(std::string("no result yet: ") + e.what());
  } catch (const Json::exception& e) {
    report.warning(path + ": no result, a line does not hold what a run file holds (" + e.what() +
                   ")");
  }
  // Also reached without a warning when the analysis has no patch of this index.
  return Json();
}

}  // namespace

VerifyRun readVerifyRun(const std::string& path) {
  try {
    return checkedRun(readRunFile(path), path);
  } catch (const Json::exception& e) {
    throw UsageError(printable(path) + ": a line does not hold what a run file holds (" + e.what() +
                     ")");
  }
}

// Keeps a reference to `m`, not a copy, so the settings must outlive this object.
SessionRetake::SessionRetake(const std::string& path, const Instrument& instrument,
                             const MeasureSettings& m, Report& report)
    : path_(path), measure_(m) {
  VerifyRun run = readVerifyRun(path);
  writer_ = RunWriter::append(path);  // once read: a run gone since is not made again empty
  for (size_t line : run.records.tornLines) {
    report.warning(path + ": line " + std::to_string(line) +
                   " was cut off while it was written and is left out");
  }
  Json device = run.instrument.value("device", Json::object());
  warnIfOther(device.value("serial_number", Json()),
              deviceJson(instrument.device())["serial_number"], "the instrument", path, report);
  warnIfOther(run.instrument.value("ccmx", Json()), m.ccmx ? Json(m.ccmx->file) : Json(),
              "the CCMX", path, report);
  tornEnd_ = !run.records.endsWithNewline;
  // From here on the moved members of `run` must not be read; the fact below uses the fields
  // instead, and run.records, which stays in place.
  settings_ = std::move(run.settings);
  plan_ = std::move(run.plan);
  frames_ = run.frames;
  curves_ = std::move(run.curves);
  report.fact("run_file", {{"path", path},
                           {"planned", plan_.size()},
                           {"missing", missingPatches(plan_, run.records.lines)},
                           {"frames", frames_}});
}

void SessionRetake::retake(const std::vector<std::string>& words, pattern::PatternServer& server,
                           const Refresh& refresh, Report& report) {
  if (words.size() != 2) throw UsageError("retake takes one patch number: retake N");
  // Numbers run from 1 to the size of the plan, while the vector counts from 0: in a plan of 24,
  // retake 24 takes plan_.at(23).
  uint32_t index =
      parseInteger(words[1], 1, static_cast<uint32_t>(plan_.size()), "the patch to retake");
  const PlannedPatch& p = plan_.at(index - 1);
  // Worked out at each retake, because the frame count is the run's but the refresh is the one
  // passed in now.
  Length reading = lengthFor(frames_, refresh, kFrameArgumentMax);
  Length glance = lengthFor(kGlanceFrames, refresh, kFrameArgumentMax);
  PatternScreen screen(server, settings_.value("window_percent", 100.0),
                       settings_.value("background", 0));
  if (curves_) screen.setCurves(curves_->channel);
  InstrumentMeter meter(measure_, reading, glance, report);
  RealPacer pacer;
  // Done once, and only after the words have been accepted, so a refused command leaves the file
  // as it was. Without it the new line would be joined to the torn one.
  if (tornEnd_) {
    writer_->endTornLine();
    tornEnd_ = false;
  }
  screen.status("retake of patch " + std::to_string(index) + " of " + std::to_string(plan_.size()) +
                ": " + p.name);
  Json line;
  try {
    line = takePatch(p, sequenceOfRun(settings_), screen, meter, pacer, *writer_);
  } catch (const pattern::NotPainted& e) {
    throw Failure(e.what(), kExitFailed);
  }
  screen.status("patch " + std::to_string(index) + " retaken");
  report.fact("reading", line);
  // Must follow takePatch, since resultOf sees only what the file holds.
  report.fact("result", resultOf(path_, index, report));
}

}  // namespace cli
