// --adaptive: the length of a reading from a short first reading of the channels.
#include "readings/adaptive.h"

#include <algorithm>
#include <cmath>

#include "command_line/numbers.h"

namespace cli {
namespace {

constexpr uint32_t kAdaptiveFirstFrames = 10;
constexpr double kAdaptiveTargetPulses = 1000.0;
constexpr double kCarriesWeight = 0.1;  // of the brightest channel's rate

// The shortest --adaptive measurement: --min-seconds, else the length asked for, else the
// default, so that adapting never makes a reading noisier than it would be without; a
// --max-seconds below it is the user's word and caps it.
double adaptiveFloor(const MeasureSettings& m, const Refresh& r) {
  if (m.minSeconds) return *m.minSeconds;
  double asked = m.duration.seconds ? *m.duration.seconds
                                    : m.duration.count.value_or(kDefaultFrames) / r.displayHz;
  return std::min(asked, m.maxSeconds);
}

}  // namespace

ChannelCounts firstReading(const Refresh& r, Report& report) {
  return measureCounts(lengthFor(kAdaptiveFirstFrames, r, kFrameArgumentMax), report);
}

Length adaptiveLength(const MeasureSettings& m, const Refresh& r, const ChannelCounts& c,
                      Report& report) {
  double rates[8];
  for (int i = 0; i < 8; ++i) rates[i] = c.rateHz(i);
  Length first = lengthFor(kAdaptiveFirstFrames, r, kFrameArgumentMax);
  double brightest = *std::max_element(rates, rates + 8);
  int weakest = -1;
  for (int i = 0; i < 8; ++i) {
    bool weighs = rates[i] >= kCarriesWeight * brightest;
    if (weighs && (weakest < 0 || rates[i] < rates[weakest])) weakest = i;
  }
  double needed = rates[weakest] > 0 ? kAdaptiveTargetPulses / rates[weakest] : m.maxSeconds;
  double floor = adaptiveFloor(m, r);
  bool limited = needed > m.maxSeconds && floor <= m.maxSeconds;
  bool atFloor = !limited && needed <= floor;
  double seconds = std::max(floor, std::min(needed, m.maxSeconds));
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

}  // namespace cli
