/*
 * Carries out a run: each patch to be taken is shown, left to settle, read, written to the run
 * file and only then handed to the caller. runSequence walks the list and adds the grey insertions
 * and white re-readings; takePatch does one patch; both read through measure, so a drift reading
 * is settled just like a patch. sequenceOfRun and missingPatches recover from a run file's records
 * what is needed to take it up again.
 */
#include "workflow/sequencer.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

namespace cli {
namespace {

// Two glances agree when they differ by no more than 1 % of the later one, or by 0.02 if that is
// more: 1.0 at a Y of 100, but 0.02 at 0.5, where 1 % would be a mere 0.005. The floor takes over
// below a Y of 2.
constexpr double kAgreeFraction = 0.01;
constexpr double kAgreeFloor = 0.02;
// Bounds the wait for a patch that never steadies; it is then read all the same, with "settled"
// false in its line.
constexpr uint32_t kMostGlances = 20;

// Returns the glances taken and whether the last two agreed.
std::pair<uint32_t, bool> settleAutomatically(Meter& meter) {
  // The first glance is only something to compare with, so at least two are taken. Glances of 50,
  // 80 and 80.5 end at three: 30 is far more than 0.8, while 0.5 is within 0.805.
  double last = meter.glance();
  uint32_t glances = 1;
  bool agreed = false;
  while (!agreed && glances < kMostGlances) {
    double y = meter.glance();
    ++glances;
    agreed = std::fabs(y - last) <= std::max(kAgreeFloor, kAgreeFraction * std::fabs(y));
    last = y;
  }
  return {glances, agreed};
}

Json xyzFields(Json line, const tqcolour::Xyz& v) {
  line["X"] = v.x;
  line["Y"] = v.y;
  line["Z"] = v.z;
  return line;
}

// Shows `rgb`, lets it settle and reads it; the line has the times of the three steps. None when
// `placed` stopped the run before the reading.
std::optional<Json> measure(const std::array<int, 3>& rgb, const SequenceSettings& settings,
                            Screen& screen, Meter& meter, Pacer& pacer,
                            const std::function<bool()>& placed = nullptr) {
  Screen::Shown shown = screen.show(rgb);
  if (placed && !placed()) return std::nullopt;
  // The clock starts after `placed` has returned, so time spent waiting there does not count as
  // settling.
  double settleStart = pacer.nowMs();
  Json line;
  if (settings.settleAuto) {
    auto [glances, agreed] = settleAutomatically(meter);
    line["settle_readings"] = glances;
    line["settled"] = agreed;
  } else if (settings.settleMs > 0.0) {
    pacer.sleepMs(settings.settleMs);
  }
  double readStart = pacer.nowMs();
  tqcolour::Xyz v = meter.read();
  double readEnd = pacer.nowMs();
  line["time"] = isoTime(pacer.wallSeconds());
  line["painted"] = shown.painted;
  line = xyzFields(line, v);
  // Asked for after read(), so that it describes the reading just taken.
  line.update(meter.lastLength());
  line["timings_ms"] = {{"acknowledge", shown.acknowledgeMs},
                        {"settle", readStart - settleStart},
                        {"read", readEnd - readStart}};
  return line;
}

}  // namespace

std::string isoTime(double wallSeconds) {
  std::time_t whole = static_cast<std::time_t>(std::floor(wallSeconds));
  // The fraction is cut off, not rounded, so it cannot reach 1000: 12.75 gives second 12 and .750,
  // and 12.9996 gives .999.
  int millis = static_cast<int>((wallSeconds - std::floor(wallSeconds)) * 1000.0);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &whole);
#else
  gmtime_r(&whole, &utc);
#endif
  char text[40];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", millis);
  return text;
}

SequenceSettings sequenceOfRun(const Json& settings) {
  SequenceSettings s;
  // A missing "settle" comes back as null, which is not equal to "auto", so the fixed wait
  // applies.
  s.settleAuto = settings.value("settle", Json()) == "auto";
  const Json& ms = settings.value("settle_ms", Json());
  s.settleMs = ms.is_number() ? ms.get<double>() : 0.0;
  s.driftCheck = settings.value("drift_check", 0u);
  const Json& insert = settings.value("insert", Json());
  if (insert.is_object()) {
    // "every" is raised to at least 1 because runSequence divides by it.
    s.insertion = InsertedGrey{insert.value("level", 0), insert.value("seconds", 0.0),
                               std::max(1u, insert.value("every", 1u))};
  }
  return s;
}

std::vector<uint32_t> missingPatches(const std::vector<PlannedPatch>& plan,
                                     const std::vector<Json>& lines) {
  // A set, so a patch read more than once counts once. Drift lines are of another type and do not
  // count; the result follows the plan's order.
  std::set<uint32_t> measured;
  for (const Json& line : lines) {
    if (line.value("type", "") == "patch" && line.contains("index") &&
        line["index"].is_number_unsigned()) {
      measured.insert(line["index"].get<uint32_t>());
    }
  }
  std::vector<uint32_t> missing;
  for (const PlannedPatch& p : plan) {
    if (!measured.count(p.index)) missing.push_back(p.index);
  }
  return missing;
}

Json takePatch(const PlannedPatch& p, const SequenceSettings& settings, Screen& screen,
               Meter& meter, Pacer& pacer, RunWriter& run) {
  Json line;
  line["type"] = "patch";
  line["index"] = p.index;
  line["set"] = p.set;
  line["name"] = p.name;
  line["rgb"] = p.rgb;
  if (p.at) line["at"] = *p.at;
  // Called for a patch without a position too, so that it does not inherit the place of the one
  // before.
  screen.moveWindow(p.at);
  std::function<bool()> placed;
  if (settings.placed) placed = [&] { return settings.placed(p); };
  std::optional<Json> measured = measure(p.rgb, settings, screen, meter, pacer, placed);
  // A null line tells runSequence that the run was stopped; nothing has been written for this
  // patch, so a resume finds it missing.
  if (!measured) return Json();
  line.update(*measured);
  run.write(line);
  return line;
}

size_t runSequence(const std::vector<PlannedPatch>& plan, const std::vector<uint32_t>& todo,
                   const SequenceSettings& settings, Screen& screen, Meter& meter, Pacer& pacer,
                   RunWriter& run, const std::function<void(const Json&)>& reading,
                   const std::function<bool()>& stop) {
  size_t done = 0, sinceDrift = 0;
  for (size_t k = 0; k < todo.size(); ++k) {
    if (stop()) break;
    const PlannedPatch& p = plan.at(todo[k] - 1);
    const std::optional<InsertedGrey>& insert = settings.insertion;
    if (insert && k > 0 && k % insert->every == 0) {
      screen.status("insertion");
      screen.show({insert->level, insert->level, insert->level});
      pacer.sleepMs(insert->seconds * 1000.0);
    }
    screen.status("patch " + std::to_string(k + 1) + " of " + std::to_string(todo.size()) + ": " +
                  p.name);
    Json line = takePatch(p, settings, screen, meter, pacer, run);
    if (line.is_null()) break;
    reading(line);
    ++done;
    ++sinceDrift;
    bool more = k + 1 < todo.size();
    // White is not read again after the last patch. With a check every 10, 25 patches give drift
    // lines after the 10th and the 20th, and 20 patches only after the 10th.
    if (settings.driftCheck > 0 && sinceDrift >= settings.driftCheck && more && !stop()) {
      screen.status("re-reading white");
      Json drift;
      drift["type"] = "drift";
      drift["after"] = p.index;
      drift["rgb"] = std::array<int, 3>{255, 255, 255};
      // Without `placed`, measure returns a line or throws, so the result can be dereferenced. The
      // window is not moved: white is read where the last patch stood.
      drift.update(*measure({255, 255, 255}, settings, screen, meter, pacer));
      run.write(drift);
      reading(drift);
      sinceDrift = 0;
    }
  }
  return done;
}

}  // namespace cli
