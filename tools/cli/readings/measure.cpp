// The pieces of an X, Y, Z measurement that the one-shot commands and a session share.
#include "readings/measure.h"

#include <algorithm>
#include <cmath>

#include "command_line/numbers.h"
#include "output/exit_codes.h"
#include "output/progress.h"
#include "tqcolour/temperature_range.h"

namespace cli {
namespace {

constexpr double kMaxMicros = 0xFFFFFF;       // the longest measurement the instrument can hold
constexpr uint32_t kSettingFreeMicros = 500;  // the free-running reading that sets 60 Hz
constexpr double kRateSeconds = 10 / 60.0 + 100 / 60.0;  // level scan, then 100 periods at 60 Hz

// Steady light is what TQ_GetRefreshRate reports with WARN_NO_REFRESH: an outcome, not a fault.
bool isSteadyLight(const Outcome& outcome) {
  uint8_t isSystem = 0;
  return outcome.kind == Outcome::kWarning && TQ_GetDetailedError(&isSystem) == WARN_NO_REFRESH &&
         !isSystem;
}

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
  if (m.refreshMode != RefreshMode::kRefresh || d.outcome.kind == Outcome::kOk) return;
  std::string why = d.steady ? "the light shows no refresh modulation"
                             : "no refresh rate was found (" + d.outcome.message + ")";
  throw Failure("the refresh mode is refresh (from " + m.refreshModeFrom + "), but " + why +
                    ": is the instrument on the display, and is the display refreshing?",
                kExitFailed);
}

std::string limitMessage(uint32_t frames, const Refresh& r) {
  return formatted(
      "%u frame periods at %.2f Hz last %.3f s; one measurement holds at most "
      "16.777215 s (%u frame periods at this rate)",
      frames, r.displayHz, frames / r.displayHz,
      static_cast<unsigned>(kMaxMicros / 1e6 * r.displayHz));
}

// Why there is no colour temperature, as the text outputs say it.
const char* noTemperatureText(double x, double y) {
  switch (tqcolour::whyNoTemperature(x, y)) {
    case tqcolour::NoTemperature::kBelowRange:
      return "below the range of 1000 to 25000 K";
    case tqcolour::NoTemperature::kAboveRange:
      return "above the range of 1000 to 25000 K";
    case tqcolour::NoTemperature::kFarFromLocus:
      break;
  }
  return "too far from the Planckian locus (|Duv| above 0.05)";
}

void putNumber(Json& r, const char* key, const std::optional<double>& value) {
  r[key] = value ? Json(*value) : Json();
}

}  // namespace

Detection detectRefresh(Report& report, const char* fallback) {
  Detection d;
  beginCall();
  {
    ProgressScope progress("measuring the refresh rate", kRateSeconds);
    d.outcome = check(TQ_GetRefreshRate(&d.hz), "measuring the refresh rate");
  }
  d.steady = isSteadyLight(d.outcome);
  if (d.outcome.kind == Outcome::kWarning && !d.steady) {
    report.warning("refresh-rate detection: " + d.outcome.message + "; " + fallback);
  }
  return d;
}

Refresh establishRefresh(const MeasureSettings& m, Report& report) {
  Json fact;
  Refresh refresh;
  if (m.refreshHz || m.refreshMode == RefreshMode::kSteady) {
    uint32_t counts[8], ticks[8];
    beginCall();
    check(TQ_GetReadings(kSettingFreeMicros, counts, ticks, 1), "setting the refresh rate");
    refresh.displayHz = m.refreshHz.value_or(kDefaultHz);
    fact["source"] = m.refreshHz ? "given" : "steady mode";
  } else {
    Detection d = detectRefresh(report, "measuring at 60 Hz");
    requireRefresh(m, d);
    refresh.displayHz = refresh.libraryHz = d.hz;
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

Length lengthFor(uint32_t frames, const Refresh& r, uint32_t libraryMax) {
  Length l;
  l.frames = frames;
  l.seconds = frames / r.displayHz;
  l.libraryFrames = r.libraryHz == r.displayHz
                        ? frames
                        : std::max(1u, static_cast<uint32_t>(std::lround(l.seconds * r.libraryHz)));
  if (l.libraryFrames * 1e6 / r.libraryHz > kMaxMicros || l.libraryFrames > libraryMax) {
    throw UsageError(limitMessage(frames, r));
  }
  return l;
}

Length scaledLength(const Length& l, uint32_t frames) {
  double share = double(frames) / l.frames;
  return {frames, static_cast<uint32_t>(std::lround(l.libraryFrames * share)), l.seconds * share};
}

Length lengthOf(const Duration& d, const Refresh& r, uint32_t libraryMax, Report& report) {
  if (!d.seconds) return lengthFor(d.count.value_or(kDefaultFrames), r, libraryMax);
  double frames = std::max(1.0, std::round(*d.seconds * r.displayHz));
  Length l = lengthFor(static_cast<uint32_t>(std::min(frames, 4294967295.0)), r, libraryMax);
  Json fact;
  fact["from_seconds"] = true;
  fact["asked_seconds"] = *d.seconds;
  fact["frames"] = l.frames;
  fact["seconds"] = l.seconds;
  report.fact("duration", fact);
  return l;
}

// A synchronised measurement: a level scan of frames / 10 + 1 frame periods, then the count.
double expectedSeconds(const Length& l) {
  double period = l.seconds / l.frames;
  return (l.frames / 10 + 1) * period + l.seconds + kCallOverheadSeconds;
}

// The outcome of a measurement: a warning is reported and its outputs are used.
void checkReading(uint8_t result, const char* what, Report& report) {
  Outcome outcome = check(result, what);
  if (outcome.kind == Outcome::kWarning) report.warning(std::string(what) + ": " + outcome.message);
}

Json xyzReading(uint32_t index, const Length& l, const Xyz& measured, const MeasureSettings& m,
                const std::optional<Xyz>& white, const tqsim::Simulator* simulator) {
  Xyz v = m.ccmx ? applyCcmx(*m.ccmx, measured) : measured;
  ColourValues c = tqcolour::colourValues(v, white);
  Json r;
  r["reading"] = index;
  r["frames"] = l.frames;
  r["seconds"] = l.seconds;
  r["X"] = v.x;
  r["Y"] = v.y;
  r["Z"] = v.z;
  r["luminance_cd_m2"] = v.y;
  r["luminance_fL"] = tqcolour::footLamberts(v.y);
  putNumber(r, "x", c.x);
  putNumber(r, "y", c.y);
  putNumber(r, "u_prime", c.u);
  putNumber(r, "v_prime", c.v);
  putNumber(r, "cct_K", c.cct);
  putNumber(r, "duv", c.duv);
  r["cct_note"] = !c.cct && c.x ? Json(noTemperatureText(*c.x, *c.y)) : Json();
  putNumber(r, "L", c.lab ? std::optional<double>(c.lab->l) : std::nullopt);
  putNumber(r, "a", c.lab ? std::optional<double>(c.lab->a) : std::nullopt);
  putNumber(r, "b", c.lab ? std::optional<double>(c.lab->b) : std::nullopt);
  if (m.ccmx) {
    r["measured_X"] = measured.x;
    r["measured_Y"] = measured.y;
    r["measured_Z"] = measured.z;
  }
  if (simulator != nullptr) {
    const tqsim::Tristimulus& t = simulator->display().xyz;
    r["truth_X"] = t.x;
    r["truth_Y"] = t.y;
    r["truth_Z"] = t.z;
    r["delta_e2000_to_truth"] = tqcolour::deltaE2000(v, Xyz{t.x, t.y, t.z}, white);
  }
  return r;
}

namespace {

// The instrument's counters hold 24 bits: a channel that counts 2^24 pulses or more in one
// measurement gives the count modulo 2^24, and nothing in the reply tells. A reading up to 1.1 s
// (the default 60 frame periods also at 59.94 Hz) is taken whole: a channel would need 15
// million pulses a second to wrap in it, some 7000 cd/m^2 of white. A
// longer one first takes a short reading of the channels and, from their rates, is measured in
// blocks that each stay below half the counters' reach, and within what one measurement holds
// (a dark patch of calibrate is read longer than that).
constexpr double kCounterReach = 16777216.0;
constexpr double kBlockHeadroom = 0.5;
constexpr double kLongestBlockSeconds = 16.0;
constexpr double kWholeSeconds = 1.1;
constexpr uint32_t kRateProbeFrames = 4;

Xyz measureOnce(uint32_t libraryFrames, uint8_t correction, double expected, Report& report) {
  float x = 0, y = 0, z = 0;
  beginCall();
  ProgressScope progress("measuring X, Y, Z", expected);
  checkReading(TQ_GetXYZEx(static_cast<uint16_t>(libraryFrames), &x, &y, &z, correction),
               "TQ_GetXYZEx", report);
  return {x, y, z};
}

// How many blocks keep every channel below the headroom; 0 when not even a frame period does.
uint32_t blocksFor(const Length& l, double brightestHz) {
  double blockSeconds =
      std::min(kLongestBlockSeconds, kBlockHeadroom * kCounterReach / std::max(brightestHz, 1e-9));
  double blocks = std::ceil(l.seconds / blockSeconds);
  return blocks > l.libraryFrames ? 0 : static_cast<uint32_t>(std::max(1.0, blocks));
}

}  // namespace

int ChannelCounts::brightest() const {
  return static_cast<int>(std::max_element(counts, counts + 8) - counts);
}

ChannelCounts measureCounts(const Length& l, Report& report) {
  ChannelCounts c;
  c.seconds = l.seconds;
  uint32_t ticks[8] = {};
  beginCall();
  ProgressScope progress("measuring the channels", expectedSeconds(l));
  // A warning's counts are written and serve as well.
  checkReading(TQ_GetReadings(l.libraryFrames, c.counts, ticks, 0), "TQ_GetReadings", report);
  return c;
}

Xyz measureXyz(const Length& l, uint8_t correction, Report& report) {
  uint32_t blocks = 1;
  if (l.seconds > kWholeSeconds) {
    uint32_t frames = std::min(kRateProbeFrames, l.libraryFrames);
    Length probe{frames, frames, frames * l.seconds / l.libraryFrames};
    ChannelCounts rates = measureCounts(probe, report);
    int channel = rates.brightest();
    double hz = rates.rateHz(channel);
    blocks = blocksFor(l, hz);
    if (blocks == 0) {
      throw Failure(formatted("the light is too bright for the instrument: channel %d counts %.4g "
                              "pulses/s, and its 24-bit counter (16,777,216 pulses) would wrap "
                              "within a frame period",
                              channel, hz),
                    kExitFailed);
    }
  }
  if (blocks == 1) return measureOnce(l.libraryFrames, correction, expectedSeconds(l), report);
  // Blocks of nearly equal length; their values weighted by length add up to the whole reading.
  Xyz sum{0, 0, 0};
  for (uint32_t b = 0; b < blocks; ++b) {
    uint32_t frames = l.libraryFrames / blocks + (b < l.libraryFrames % blocks ? 1 : 0);
    Length part{frames, frames, l.seconds * frames / l.libraryFrames};
    Xyz v = measureOnce(frames, correction, expectedSeconds(part), report);
    sum.x += v.x * frames;
    sum.y += v.y * frames;
    sum.z += v.z * frames;
  }
  return {sum.x / l.libraryFrames, sum.y / l.libraryFrames, sum.z / l.libraryFrames};
}

}  // namespace cli
