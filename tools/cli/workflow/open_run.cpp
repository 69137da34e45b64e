/*
 * Creates a run file or picks one up again, and works out which patches are still to be measured.
 * A run and its settings are written first, and each start of reading adds a line on the
 * instrument, so one file can hold several. Resuming reads the records back, checks them against
 * the command and plan, and only then opens the file for appending. startReading() follows either
 * way, once the OpenRun exists, and fixes the lengths of readings and glances.
 */
#include "workflow/open_run.h"

#include "command_line/numbers.h"
#include "output/printable.h"
#include "readings/patch_length.h"
#include "workflow/sequencer.h"

namespace cli {
namespace {

// Returns a reference into `records`, which must outlive it. The first settings line counts.
const Json& settingsOf(const RunRecords& records, const std::string& path) {
  for (const Json& line : records.lines) {
    if (line.value("type", "") == "settings") return line;
  }
  throw UsageError(printable(path) + ": the run holds no settings line");
}

std::optional<uint32_t> framesOf(const RunRecords& records) {
  std::optional<uint32_t> frames;
  for (const Json& line : records.lines) {
    const Json& f = line.value("frames", Json());
    if (line.value("type", "") == "instrument" && f.is_number_unsigned() && f > 0) {
      // No early return: a resumed run has several instrument lines and the last one counts, so 60
      // followed by 120 gives 120. Zero, negative and missing counts are passed over.
      frames = f.get<uint32_t>();
    }
  }
  return frames;
}

}  // namespace

Json runLine(const std::string& command, double wallSeconds) {
  return {{"type", "run"},        {"writer", "tqsense-cli"}, {"version", TQSENSE_VERSION},
          {"format", kRunFormat}, {"command", command},      {"started", isoTime(wallSeconds)}};
}

Json instrumentLine(const Instrument& instrument, const Refresh& refresh, const Length& reading,
                    const MeasureSettings& m, double wallSeconds) {
  return {{"type", "instrument"},
          {"time", isoTime(wallSeconds)},
          {"device", deviceJson(instrument.device())},
          {"link", instrument.linkJson()},
          {"refresh_hz", refresh.displayHz},
          {"frames", reading.frames},
          {"reading_rule", patchLengthRule(reading)},
          {"ccmx", m.ccmx ? Json(m.ccmx->file) : Json()}};
}

OpenRun createRun(const std::string& path, const std::string& command, Json settings,
                  std::vector<PlannedPatch> plan, double wallSeconds) {
  OpenRun run{RunWriter::create(path), std::move(settings), std::move(plan), {}, {}};
  run.writer.write(runLine(command, wallSeconds));
  // The run line has to stay first, since resumeRun() looks for the command there. The settings
  // and plan were moved into `run`, so from here they are read from it and not from the
  // parameters.
  run.writer.write(run.settings);
  for (const PlannedPatch& p : run.plan) run.todo.push_back(p.index);
  return run;
}

OpenRun resumeRun(const std::string& path, const std::string& command,
                  const std::vector<uint32_t>& retake, Report& report,
                  const std::function<void(const RunRecords&)>& check) {
  RunRecords records = readRunFile(path);
  if (records.lines.empty() || records.lines.front().value("command", "") != command) {
    throw UsageError(printable(path) + " is not a run of " + command +
                     " (its first line says otherwise)");
  }
  // A line cut off by an interrupted write does not stop the resume; it is told and its content is
  // not used.
  for (size_t line : records.tornLines) {
    report.warning(path + ": line " + std::to_string(line) +
                   " was cut off while it was written and is left out");
  }
  const Json& settings = settingsOf(records, path);
  std::vector<PlannedPatch> plan = planFromJson(settings["patches"], path);
  for (uint32_t index : retake) {
    if (index > plan.size()) {
      throw UsageError(
          formatted("--retake %u: the run plans patches 1 to %zu", index, plan.size()));
    }
  }
  // The caller's check comes before the file is opened for appending, so a run it refuses by
  // throwing gets nothing added.
  if (check) check(records);
  // A retake list replaces the missing patches and does not add to them: with --retake 3 and 7,
  // only those two are measured, even if others are still missing.
  std::vector<uint32_t> todo = retake.empty() ? missingPatches(plan, records.lines) : retake;
  // The settings are copied because they refer into `records`, which ends with this function. The
  // plan can be moved, as the missing patches were worked out from it above.
  OpenRun run{RunWriter::append(path), settings, std::move(plan), std::move(todo),
              framesOf(records)};
  // Has to come before anything else is written, or the next record would run on from the torn
  // text and be unreadable too.
  if (!records.endsWithNewline) run.writer.endTornLine();
  return run;
}

RunLengths startReading(OpenRun& run, bool resumed, const MeasureSettings& m,
                        const Instrument& instrument, double wallSeconds, Report& report) {
  report.fact("run_file", {{"path", run.writer.path()},
                           {"resumed", resumed},
                           {"planned", run.plan.size()},
                           {"to_measure", run.todo.size()}});
  Refresh refresh = establishRefresh(m, report);
  Duration asked = m.duration;
  // With no duration given, a resumed run keeps the frame count it last used, so that its patches
  // stay comparable: one read at 120 frames goes on at 120, not at the default 60. A new run has
  // no count here and gets the default.
  if (!asked.count && !asked.seconds) asked.count = run.frames;
  RunLengths l{lengthOf(asked, refresh, kFrameArgumentMax, report),
               lengthFor(kGlanceFrames, refresh, kFrameArgumentMax)};
  // Written at each start, also on a resume, so the file tells which instrument, link and length
  // the readings after it were made with; framesOf() finds the count here next time.
  run.writer.write(instrumentLine(instrument, refresh, l.reading, m, wallSeconds));
  return l;
}

}  // namespace cli
