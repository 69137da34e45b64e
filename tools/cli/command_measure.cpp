// rate, xyz, xyz-linear, readings, free and raw: the refresh rate first when the command needs
// one, the length from frame periods or seconds (or chosen by --adaptive), then the readings.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "colour.h"
#include "commands.h"
#include "interrupt.h"
#include "measure.h"
#include "numbers.h"
#include "progress.h"
#include "spot.h"

namespace cli {
namespace {

constexpr uint32_t kDefaultFrames = 60;
constexpr uint32_t kDefaultFreeMicros = 100000;
// 16,777,215 microseconds is the same limit that limitMessage() spells out as 16.777215 s, so the
// two have to change together.
constexpr double kMaxMicros = 0xFFFFFF;       // the longest measurement the instrument can hold
constexpr uint32_t kSettingFreeMicros = 500;  // the free-running reading that sets 60 Hz
// About 1.83 s in all. It only paces the progress bar of detectRefresh() and has no effect on the
// detection itself.
constexpr double kRateSeconds = 10 / 60.0 + 100 / 60.0;  // level scan, then 100 periods at 60 Hz
// Added to the progress estimates only, never to a length that is measured or reported.
constexpr double kCallOverheadSeconds = 0.05;
// --adaptive
constexpr uint32_t kAdaptiveFirstFrames = 10;
// The message in adaptiveLength() has the figure 1000 written into its text, so a change here
// needs one there too.
constexpr double kAdaptiveTargetPulses = 1000.0;
constexpr double kCarriesWeight = 0.1;  // of the brightest channel's rate

// Steady light is what TQ_GetRefreshRate reports with WARN_NO_REFRESH: an outcome, not a fault.
bool isSteadyLight(const Outcome& outcome) {
  // The detailed error is asked for only after a warning. isSystem has to stay 0, so that a system
  // error with the same number as WARN_NO_REFRESH is not taken for steady light.
  uint8_t isSystem = 0;
  return outcome.kind == Outcome::kWarning && TQ_GetDetailedError(&isSystem) == WARN_NO_REFRESH &&
         !isSystem;
}

// One refresh-rate detection, with the progress bar; a warning other than steady light is told,
// ending in `fallback`.
struct Detection {
  float hz = 0.0f;
  Outcome outcome;
  bool steady = false;
};

Detection detectRefresh(Report& report, const char* fallback) {
  Detection d;
  beginCall();
  {
    // The inner block ends the progress scope before the warning below is reported.
    ProgressScope progress("measuring the refresh rate", kRateSeconds);
    d.outcome = check(TQ_GetRefreshRate(&d.hz), "measuring the refresh rate");
  }
  d.steady = isSteadyLight(d.outcome);
  if (d.outcome.kind == Outcome::kWarning && !d.steady) {
    report.warning("refresh-rate detection: " + d.outcome.message + "; " + fallback);
  }
  return d;
}

// kAuto leaves the switch and reaches the last return, so a value outside the enumerators would
// also read as "auto".
const char* modeName(RefreshMode mode) {
  switch (mode) {
    case RefreshMode::kRefresh:
      return "refresh";
    case RefreshMode::kSteady:
      return "steady";
    case RefreshMode::kAuto:
      break;
  }
  return "auto";
}

// A refreshing display whose rate was not found is no display to measure as one.
void requireRefresh(const MeasureSettings& m, const Detection& d) {
  // Only an explicit refresh mode insists on a found rate; in auto mode the caller goes on with
  // the rate the library returned. A rate given by the user never gets here, because
  // establishRefresh() then skips detection.
  if (m.refreshMode != RefreshMode::kRefresh || d.outcome.kind == Outcome::kOk) return;
  std::string why = d.steady ? "the light shows no refresh modulation"
                             : "no refresh rate was found (" + d.outcome.message + ")";
  throw Failure("the refresh mode is refresh (from " + m.refreshModeFrom + "), but " + why +
                    ": is the instrument on the display, and is the display refreshing?",
                kExitFailed);
}

}  // namespace

// Settles two rates that later steps need: displayHz, in which the user counts frames, and
// libraryHz, in which the library counts them. It has to run before lengthOf() or
// adaptiveLength(), which convert between the two. A given rate or steady mode skips detection;
// otherwise one detection supplies both.
Refresh establishRefresh(const MeasureSettings& m, Report& report) {
  Json fact;
  Refresh refresh;
  if (m.refreshHz || m.refreshMode == RefreshMode::kSteady) {
    uint32_t counts[8], ticks[8];
    beginCall();
    // The counts and ticks are thrown away: the reading is made for its side effect of putting the
    // library at 60 Hz, whatever an earlier detection left there.
    check(TQ_GetReadings(kSettingFreeMicros, counts, ticks, 1), "setting the refresh rate");
    // A given rate wins over the steady default. libraryHz keeps its initial value here, so the
    // two rates can differ and lengthFor() then converts the frame count.
    refresh.displayHz = m.refreshHz.value_or(kDefaultHz);
    fact["source"] = m.refreshHz ? "given" : "steady mode";
  } else {
    Detection d = detectRefresh(report, "measuring at 60 Hz");
    requireRefresh(m, d);
    // Both rates come from the same value, so the equality test in lengthFor() holds exactly and
    // frame counts pass through unchanged.
    refresh.displayHz = refresh.libraryHz = d.hz;
    // Steady light is tested first because its outcome is a warning, and would otherwise be
    // reported as "default".
    fact["source"] = d.steady                         ? "steady light"
                     : d.outcome.kind == Outcome::kOk ? "measured"
                                                      : "default";
  }
  fact["mode"] = modeName(m.refreshMode);
  if (!m.refreshModeFrom.empty()) fact["mode_from"] = m.refreshModeFrom;
  fact["rate_hz"] = refresh.displayHz;
  report.fact("refresh", fact);
  return refresh;
}

namespace {

// The cast drops the fraction, so the count offered to the user fits the limit: at 60 Hz,
// 16.777215 s is 1006.6 periods and the message says 1006.
std::string limitMessage(uint32_t frames, const Refresh& r) {
  return formatted(
      "%u frame periods at %.2f Hz last %.3f s; one measurement holds at most "
      "16.777215 s (%u frame periods at this rate)",
      frames, r.displayHz, frames / r.displayHz,
      static_cast<unsigned>(kMaxMicros / 1e6 * r.displayHz));
}

// Turns frame periods of the display into a duration and into the count the library must be given.
// With a display at 50 Hz and the library at 60 Hz, 60 frames last 1.2 s and become 72 library
// frames. Reports and readings show `frames`; the library calls get `libraryFrames`.
Length lengthFor(uint32_t frames, const Refresh& r, uint32_t libraryMax) {
  Length l;
  l.frames = frames;
  l.seconds = frames / r.displayHz;
  // One period at 240 Hz is 0.25 of a period at 60 Hz and would round to 0, so the count is held
  // at 1 or more.
  l.libraryFrames = r.libraryHz == r.displayHz
                        ? frames
                        : std::max(1u, static_cast<uint32_t>(std::lround(l.seconds * r.libraryHz)));
  // The factor 1e6 makes the product a double, so it cannot wrap as a 32-bit integer. At 60 Hz
  // 1006 frames pass and 1007, at 16,783,333 microseconds, are refused. libraryMax is the separate
  // limit of the call's frame argument.
  if (l.libraryFrames * 1e6 / r.libraryHz > kMaxMicros || l.libraryFrames > libraryMax) {
    throw UsageError(limitMessage(frames, r));
  }
  return l;
}

}  // namespace

// Seconds take precedence over a count, and with neither the length is 60 frames. Seconds are
// rounded to whole display periods, at least one: 0.5 s at 59.94 Hz is 29.97 periods, so 30 frames
// or 0.5005 s. Because the result can differ from what was asked, this path reports both figures;
// a count is taken as it is, without a fact.
Length lengthOf(const Duration& d, const Refresh& r, uint32_t libraryMax, Report& report) {
  if (!d.seconds) return lengthFor(d.count.value_or(kDefaultFrames), r, libraryMax);
  double frames = std::max(1.0, std::round(*d.seconds * r.displayHz));
  // Clamped before the cast, since converting a double beyond the range of uint32_t is undefined
  // behaviour in C++.
  Length l = lengthFor(static_cast<uint32_t>(std::min(frames, 4294967295.0)), r, libraryMax);
  Json fact;
  fact["from_seconds"] = true;
  fact["asked_seconds"] = *d.seconds;
  fact["frames"] = l.frames;
  fact["seconds"] = l.seconds;
  report.fact("duration", fact);
  return l;
}

namespace {

// A synchronised measurement: a level scan of frames / 10 + 1 frame periods, then the count.
double expectedSeconds(const Length& l) {
  // For 60 frames at 60 Hz the scan takes 7 periods (60 / 10 is an integer division), so the
  // estimate is 0.117 + 1.0 + 0.05, about 1.17 s.
  double period = l.seconds / l.frames;
  return (l.frames / 10 + 1) * period + l.seconds + kCallOverheadSeconds;
}

// Sleeps between readings; Ctrl-C ends the pause.
void pause(double seconds) {
  // The steady clock keeps the pause right when the system time is changed; sleeping in 20 ms
  // slices bounds how long an interrupt goes unnoticed.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!interrupt::requested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The loop shared by the measuring commands: take(i) makes one measurement and returns its JSON,
// with i counting from 1. A repeat of 0 runs until Ctrl-C, which ends the loop normally, so the
// caller's closing steps still run.
template <typename Take>
void repeatReadings(const MeasureSettings& m, Report& report, Take take) {
  report.fact("repeat", m.repeat);
  for (uint32_t i = 1; (m.repeat == 0 || i <= m.repeat) && !interrupt::requested(); ++i) {
    if (i > 1) pause(m.intervalSeconds);
    // pause() returns early on Ctrl-C, and without this second test one more measurement would
    // start.
    if (interrupt::requested()) break;
    report.reading(take(i));
    // A closed pipe (SIGPIPE is ignored) or a full disk ends the run after this reading.
    if (int error = outputError()) {
      throw Failure(outputFailure(error), kExitFailed);
    }
  }
}

// The outcome of a measurement: a warning is reported and its outputs are used.
void checkReading(uint8_t result, const char* what, Report& report) {
  Outcome outcome = check(result, what);
  if (outcome.kind == Outcome::kWarning) report.warning(std::string(what) + ": " + outcome.message);
}

struct Channels {
  uint32_t counts[8] = {};
  uint32_t ticks[8] = {};
};

// The unit of `duration` depends on `freeRunning`: library frame periods when it is 0,
// microseconds when it is 1. `expected` is in seconds and serves the progress bar alone.
Channels measureChannels(uint32_t duration, uint8_t freeRunning, double expected, Report& report) {
  Channels c;
  beginCall();
  ProgressScope progress("measuring the channels", expected);
  checkReading(TQ_GetReadings(duration, c.counts, c.ticks, freeRunning), "TQ_GetReadings", report);
  return c;
}

// `unit` becomes the JSON key, "frames" or "micros". For frames the caller passes the display's
// count, not the converted one given to the library.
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

// The shortest --adaptive measurement: --min-seconds, else the length asked for, else the
// default, so that adapting never makes a reading noisier than it would be without; a
// --max-seconds below it is the user's word and caps it.
double adaptiveFloor(const MeasureSettings& m, const Refresh& r) {
  // --min-seconds is returned uncapped, so it may exceed --max-seconds, and adaptiveLength() then
  // lets it win. The other lengths are capped: the default of 1 s at 60 Hz becomes 0.5 s under a
  // maximum of 0.5 s.
  if (m.minSeconds) return *m.minSeconds;
  double asked = m.duration.seconds ? *m.duration.seconds
                                    : m.duration.count.value_or(kDefaultFrames) / r.displayHz;
  return std::min(asked, m.maxSeconds);
}

// --adaptive: a short reading of the channels, then a length that gives the weakest channel
// that carries weight (a tenth of the brightest channel's rate or more) 1000 pulses, never
// shorter than adaptiveFloor().
Length adaptiveLength(const MeasureSettings& m, const Refresh& r, Report& report) {
  Length first = lengthFor(kAdaptiveFirstFrames, r, kFrameArgumentMax);
  Channels c = measureChannels(first.libraryFrames, 0, expectedSeconds(first), report);
  double rates[8];
  for (int i = 0; i < 8; ++i) rates[i] = c.counts[i] / first.seconds;
  double brightest = *std::max_element(rates, rates + 8);
  int weakest = -1;
  for (int i = 0; i < 8; ++i) {
    // The brightest channel passes its own threshold, so `weakest` does not stay -1. In complete
    // darkness the threshold is 0 and channel 0 is chosen. With rates of 2000, 300 and 150 the
    // threshold is 200, so the channel at 300 is the weakest that counts.
    bool weighs = rates[i] >= kCarriesWeight * brightest;
    if (weighs && (weakest < 0 || rates[i] < rates[weakest])) weakest = i;
  }
  // At 300 pulses/s this gives 3.33 s. A rate of 0 would divide by zero, so darkness asks for the
  // longest time allowed.
  double needed = rates[weakest] > 0 ? kAdaptiveTargetPulses / rates[weakest] : m.maxSeconds;
  double floor = adaptiveFloor(m, r);
  // False when the floor lies above the maximum, because the floor and not --max-seconds then
  // decides the length.
  bool limited = needed > m.maxSeconds && floor <= m.maxSeconds;
  bool atFloor = !limited && needed <= floor;
  // The floor is applied last and so outranks the maximum.
  double seconds = std::max(floor, std::min(needed, m.maxSeconds));
  // Rounded up so that the pulse target is not missed by part of a frame. The small subtraction
  // absorbs floating-point error: 30.0000000001 periods stay 30 and do not become 31.
  uint32_t frames = static_cast<uint32_t>(std::ceil(seconds * r.displayHz - 1e-9));
  Length chosen = lengthFor(std::max(frames, 1u), r, kFrameArgumentMax);
  std::string text = formatted(
      "adaptive: a first reading of %u frame periods (%.3f s) gave %.4g pulses/s in "
      "channel %d, the weakest that carries weight; measuring %u frame periods "
      "(%.4g s)%s",
      first.frames, first.seconds, rates[weakest], weakest, chosen.frames, chosen.seconds,
      limited ? ", the longest allowed by --max-seconds"
      : atFloor
          ? (m.minSeconds ? ", the shortest allowed by --min-seconds"
                          : ", the length asked for or the default, which it never goes below")
          : " for 1000 pulses");
  Json fact;
  fact["first_frames"] = first.frames;
  fact["weakest_channel"] = weakest;
  fact["weakest_rate_hz"] = rates[weakest];
  fact["frames"] = chosen.frames;
  fact["seconds"] = chosen.seconds;
  fact["limited"] = limited;
  fact["floor_seconds"] = floor;
  fact["text"] = text;
  report.fact("adaptive", fact);
  return chosen;
}

// A missing value is written as null, so the key is present in each reading whether or not the
// value could be computed.
void putNumber(Json& r, const char* key, const std::optional<double>& value) {
  r[key] = value ? Json(*value) : Json();
}

}  // namespace

// `measured` must be the instrument's own result, before any CCMX matrix: the matrix is applied
// here, and passing a corrected value would apply it twice. Callers that need the corrected value
// for the white or the spot compute it separately.
Json xyzReading(uint32_t index, const Length& l, const Xyz& measured, const MeasureSettings& m,
                const std::optional<Xyz>& white, const tqsim::Simulator* simulator) {
  Xyz v = m.ccmx ? applyCcmx(*m.ccmx, measured) : measured;
  ColourValues c = colourValues(v, white);
  Json r;
  r["reading"] = index;
  r["frames"] = l.frames;
  r["seconds"] = l.seconds;
  r["X"] = v.x;
  r["Y"] = v.y;
  r["Z"] = v.z;
  r["luminance_cd_m2"] = v.y;
  r["luminance_fL"] = footLamberts(v.y);
  putNumber(r, "x", c.x);
  putNumber(r, "y", c.y);
  putNumber(r, "u_prime", c.u);
  putNumber(r, "v_prime", c.v);
  putNumber(r, "cct_K", c.cct);
  putNumber(r, "duv", c.duv);
  putNumber(r, "L", c.lab ? std::optional<double>(c.lab->l) : std::nullopt);
  putNumber(r, "a", c.lab ? std::optional<double>(c.lab->a) : std::nullopt);
  putNumber(r, "b", c.lab ? std::optional<double>(c.lab->b) : std::nullopt);
  if (m.ccmx) {
    r["measured_X"] = measured.x;
    r["measured_Y"] = measured.y;
    r["measured_Z"] = measured.z;
  }
  // The simulator pointer is null when there is none; with one, the colour difference compares the
  // corrected value with the simulated display's own.
  if (simulator != nullptr) {
    const tqsim::Tristimulus& t = simulator->display().xyz;
    r["truth_X"] = t.x;
    r["truth_Y"] = t.y;
    r["truth_Z"] = t.z;
    putNumber(r, "delta_e2000_to_truth", deltaE2000(v, Xyz{t.x, t.y, t.z}, white));
  }
  return r;
}

// The frame count is narrowed to 16 bits for the call, so `l` has to come from a length function
// that was given kFrameArgumentMax.
Xyz measureXyz(const Length& l, uint8_t correction, Report& report) {
  float x = 0, y = 0, z = 0;
  beginCall();
  ProgressScope progress("measuring X, Y, Z", expectedSeconds(l));
  checkReading(TQ_GetXYZEx(static_cast<uint16_t>(l.libraryFrames), &x, &y, &z, correction),
               "TQ_GetXYZEx", report);
  return {x, y, z};
}

namespace {

Json ccmxFact(const Ccmx& c) {
  Json fact;
  fact["file"] = c.file;
  fact["descriptor"] = c.descriptor;
  fact["instrument"] = c.instrument;
  fact["display"] = c.display;
  fact["technology"] = c.technology;
  fact["refresh_display"] = c.refreshDisplay ? Json(*c.refreshDisplay) : Json();
  fact["reference"] = c.reference;
  fact["matrix"] = c.matrix;
  return fact;
}

// The length is settled once, before the loop, so repeated readings share it even with --adaptive;
// a change in brightness during the run does not alter it.
void runXyz(const Plan& plan, const Session& session, Report& report) {
  const MeasureSettings& m = plan.measure;
  uint8_t correction = plan.command == "xyz" ? 1 : 0;
  if (m.ccmx) report.fact("ccmx", ccmxFact(*m.ccmx));
  Refresh refresh = establishRefresh(m, report);
  Length l = m.adaptive ? adaptiveLength(m, refresh, report)
                        : lengthOf(m.duration, refresh, kFrameArgumentMax, report);
  std::optional<Xyz> white = m.white;
  if (white) report.fact("white", Json{white->x, white->y, white->z});
  Spot spot(plan, session, report);
  spot.setRefresh(refresh.displayHz);
  repeatReadings(m, report, [&](uint32_t i) {
    Xyz measured = measureXyz(l, correction, report);
    Xyz value = m.ccmx ? applyCcmx(*m.ccmx, measured) : measured;
    // The assignment inside the condition takes the white from a reading only while there is none,
    // so a given white is never replaced and the fact is reported once. It comes before
    // xyzReading() so that this same reading is already computed against the new white.
    if (!white && (white = whiteAfterFirst(m, value))) {
      report.fact("white", Json{white->x, white->y, white->z});
    }
    Json r = xyzReading(i, l, measured, m, white, session.simulator());
    spot.add(r, value, white);
    return r;
  });
  // Reached after Ctrl-C as well, but not when a failure is thrown from the loop.
  spot.checkTolerance();
}

// Each reading is a fresh detection, so establishRefresh() is not needed first. Steady light gives
// a null rate; after another warning the library's fallback rate is still shown.
void runRate(const MeasureSettings& m, Report& report) {
  repeatReadings(m, report, [&](uint32_t i) {
    Detection d = detectRefresh(report, "60 Hz is used");
    Json r;
    r["reading"] = i;
    r["refresh_hz"] = d.steady ? Json() : Json(d.hz);
    r["steady_light"] = d.steady;
    return r;
  });
}

void runChannels(const Plan& plan, Report& report) {
  const MeasureSettings& m = plan.measure;
  // Free-running readings are timed in microseconds and need no refresh rate, so this branch
  // returns before one is established. A bare count means microseconds here but frame periods
  // below.
  if (plan.command == "free") {
    uint32_t micros =
        m.duration.seconds
            ? std::max(1u, static_cast<uint32_t>(std::lround(*m.duration.seconds * 1e6)))
            : m.duration.count.value_or(kDefaultFreeMicros);
    repeatReadings(m, report, [&](uint32_t i) {
      Channels c = measureChannels(micros, 1, micros / 1e6 + kCallOverheadSeconds, report);
      return channelsReading(i, "micros", micros, micros / 1e6, c);
    });
    return;
  }
  Refresh refresh = establishRefresh(m, report);
  // TQ_GetReadings is passed the count without narrowing, so only the time limit matters and
  // libraryMax is left wide open, unlike for the 16-bit calls.
  Length l = lengthOf(m.duration, refresh, 0xFFFFFFFF, report);
  repeatReadings(m, report, [&](uint32_t i) {
    Channels c = measureChannels(l.libraryFrames, 0, expectedSeconds(l), report);
    return channelsReading(i, "frames", l.frames, l.seconds, c);
  });
}

// Follows the same path as the frame-based channel readings, but with the 16-bit frame limit and a
// single count as the result.
void runRaw(const MeasureSettings& m, Report& report) {
  Refresh refresh = establishRefresh(m, report);
  Length l = lengthOf(m.duration, refresh, kFrameArgumentMax, report);
  repeatReadings(m, report, [&](uint32_t i) {
    uint32_t count = 0;
    beginCall();
    {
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

void runInfo(const DeviceInfo& info, Report& report) {
  report.reading(deviceJson(info));
}

// The last branch takes both `readings` and `free`, which runChannels() tells apart. A new command
// needs its own branch, or it would run as `readings`.
void runMeasurement(const Plan& plan, const Session& session, Report& report) {
  const std::string& c = plan.command;
  if (c == "rate") {
    runRate(plan.measure, report);
  } else if (c == "xyz" || c == "xyz-linear") {
    runXyz(plan, session, report);
  } else if (c == "raw") {
    runRaw(plan.measure, report);
  } else {
    runChannels(plan, report);
  }
}

}  // namespace cli
