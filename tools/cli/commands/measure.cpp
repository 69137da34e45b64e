// rate, xyz, xyz-linear, readings, free and raw: the refresh rate first when the command needs
// one, the length from frame periods or seconds (or chosen by --adaptive), then the readings.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "command_line/numbers.h"
#include "commands/commands.h"
#include "line/interrupt.h"
#include "output/progress.h"
#include "readings/adaptive.h"
#include "readings/colour_names.h"
#include "readings/measure.h"
#include "readings/spot.h"

namespace cli {
namespace {

// Microseconds, so 0.1 s; used when the command line gives neither seconds nor a count.
constexpr uint32_t kDefaultFreeMicros = 100000;

// Sleeps between readings; Ctrl-C ends the pause.
void pause(double seconds) {
  // The steady clock keeps a change of the system time from stretching or cutting the pause.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!interrupt::requested() && std::chrono::steady_clock::now() < end) {
    // Slept in slices of 20 ms, so an interrupt is noticed within about one slice even in a long
    // pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Calls take(i) with i counting from 1 and reports each result before the next is taken, so when
// take throws, the earlier readings are already out. A repeat of 0 goes on until interrupted.
template <typename Take>
void repeatReadings(const MeasureSettings& m, Report& report, Take take) {
  report.fact("repeat", m.repeat);
  for (uint32_t i = 1; (m.repeat == 0 || i <= m.repeat) && !interrupt::requested(); ++i) {
    if (i > 1) pause(m.intervalSeconds);
    // An interrupt also ends the pause early; without this second check one more reading would
    // start after it.
    if (interrupt::requested()) break;
    report.reading(take(i));
    // A closed pipe (SIGPIPE is ignored) or a full disk ends the run after this reading.
    if (int error = outputError()) {
      throw Failure(outputFailure(error), kExitFailed);
    }
  }
}

struct Channels {
  uint32_t counts[8] = {};
  uint32_t ticks[8] = {};
};

// The unit of `duration` follows `freeRunning`: microseconds with 1 (freeReadings), frames with 0
// (channelReadings). `expected`, in seconds, only feeds the progress display.
Channels measureChannels(uint32_t duration, uint8_t freeRunning, double expected, Report& report) {
  Channels c;
  beginCall();
  ProgressScope progress("measuring the channels", expected);
  checkReading(TQ_GetReadings(duration, c.counts, c.ticks, freeRunning), "TQ_GetReadings", report);
  return c;
}

// `unit` is the JSON key that `duration` is stored under, "micros" or "frames"; `seconds` gives
// the same length in a form common to both.
Json channelsReading(uint32_t index, const char* unit, uint32_t duration, double seconds,
                     const Channels& c) {
  Json r;
  r["reading"] = index;
  r[unit] = duration;
  r["seconds"] = seconds;
  r["counts"] = std::vector<uint32_t>(c.counts, c.counts + 8);
  r["ticks_us"] = std::vector<uint32_t>(c.ticks, c.ticks + 8);
  return r;
}

Json ccmxFact(const Ccmx& c) {
  Json fact;
  fact["file"] = c.file;
  fact["descriptor"] = c.descriptor;
  fact["instrument"] = c.instrument;
  fact["display"] = c.display;
  fact["technology"] = c.technology;
  // Null when the value is not set, which keeps that case apart from false.
  fact["refresh_display"] = c.refreshDisplay ? Json(*c.refreshDisplay) : Json();
  fact["reference"] = c.reference;
  fact["matrix"] = c.matrix;
  return fact;
}

void xyzReadings(const Plan& plan, const Instrument& instrument, Report& report) {
  const MeasureSettings& m = plan.measure;
  // xyz and xyz-linear share this path and differ only in this argument.
  uint8_t correction = plan.command == "xyz" ? 1 : 0;
  if (m.ccmx) report.fact("ccmx", ccmxFact(*m.ccmx));
  Refresh refresh = establishRefresh(m, report);
  // The refresh rate must be established first: both ways of choosing the length use it, and the
  // adaptive one also takes a reading of its own before the repeated ones.
  Length l = m.adaptive ? adaptiveLength(m, refresh, firstReading(refresh, report), report)
                        : lengthOf(m.duration, refresh, kFrameArgumentMax, report);
  std::optional<Xyz> white = m.white;
  if (white) report.fact("white", Json{white->x, white->y, white->z});
  Spot spot(plan, instrument, report);
  spot.setRefresh(refresh.displayHz);
  repeatReadings(m, report, [&](uint32_t i) {
    Xyz measured = measureXyz(l, correction, report);
    Xyz value = m.ccmx ? applyCcmx(*m.ccmx, measured) : measured;
    // `white` is captured by reference and outlives each call, so once set it serves all later
    // readings and its fact is reported once. It is derived from `value`, after any CCMX matrix,
    // and so is on the same scale as what spot.add compares.
    if (!white && (white = whiteAfterFirst(m, value))) {
      report.fact("white", Json{white->x, white->y, white->z});
    }
    Json r = xyzReading(i, l, measured, m, white, instrument.simulator());
    spot.add(r, value, white);
    return r;
  });
  // Reached after an interrupt too, possibly with no reading added.
  spot.checkTolerance();
}

void rateReadings(const MeasureSettings& m, Report& report) {
  repeatReadings(m, report, [&](uint32_t i) {
    Detection d = detectRefresh(report, "60 Hz is used");
    Json r;
    r["reading"] = i;
    // Steady light has no rate to report: null keeps the fallback of 60 Hz from passing for a
    // measured one.
    r["refresh_hz"] = d.steady ? Json() : Json(d.hz);
    r["steady_light"] = d.steady;
    return r;
  });
}

void freeReadings(const MeasureSettings& m, Report& report) {
  // Seconds take precedence over a count, which here means microseconds. 0.25 s becomes 250000;
  // anything that rounds to 0 is raised to 1.
  uint32_t micros =
      m.duration.seconds
          ? std::max(1u, static_cast<uint32_t>(std::lround(*m.duration.seconds * 1e6)))
          : m.duration.count.value_or(kDefaultFreeMicros);
  repeatReadings(m, report, [&](uint32_t i) {
    Channels c = measureChannels(micros, 1, micros / 1e6 + kCallOverheadSeconds, report);
    return channelsReading(i, "micros", micros, micros / 1e6, c);
  });
}

void channelReadings(const MeasureSettings& m, Report& report) {
  Refresh refresh = establishRefresh(m, report);
  // TQ_GetReadings is given a 32-bit length, hence the full range as the limit, unlike in
  // rawReadings.
  Length l = lengthOf(m.duration, refresh, 0xFFFFFFFF, report);
  repeatReadings(m, report, [&](uint32_t i) {
    // The library gets libraryFrames, while the report shows l.frames.
    Channels c = measureChannels(l.libraryFrames, 0, expectedSeconds(l), report);
    return channelsReading(i, "frames", l.frames, l.seconds, c);
  });
}

void rawReadings(const MeasureSettings& m, Report& report) {
  Refresh refresh = establishRefresh(m, report);
  // The library call below takes 16 bits, and its cast would turn 65537 into 1, so the length is
  // limited here.
  Length l = lengthOf(m.duration, refresh, kFrameArgumentMax, report);
  repeatReadings(m, report, [&](uint32_t i) {
    uint32_t count = 0;
    beginCall();
    {
      // The inner block ends the progress scope before the reading is built and reported.
      ProgressScope progress("counting channel 0", expectedSeconds(l));
      checkReading(TQ_GetRawUnfiltered(static_cast<uint16_t>(l.libraryFrames), &count),
                   "TQ_GetRawUnfiltered", report);
    }
    Json r;
    r["reading"] = i;
    r["frames"] = l.frames;
    r["seconds"] = l.seconds;
    r["count"] = count;
    return r;
  });
}

}  // namespace

void runInfo(const Plan&, const Instrument& instrument, Report& report) {
  report.reading(deviceJson(instrument.device()));
}

void runRate(const Plan& plan, const Instrument&, Report& report) {
  rateReadings(plan.measure, report);
}

// Takes the whole plan, not just its measure settings, because the command name selects the
// correction and Spot needs the plan.
void runXyz(const Plan& plan, const Instrument& instrument, Report& report) {
  xyzReadings(plan, instrument, report);
}

void runRaw(const Plan& plan, const Instrument&, Report& report) {
  rawReadings(plan.measure, report);
}

void runReadings(const Plan& plan, const Instrument&, Report& report) {
  channelReadings(plan.measure, report);
}

void runFree(const Plan& plan, const Instrument&, Report& report) {
  freeReadings(plan.measure, report);
}

}  // namespace cli
