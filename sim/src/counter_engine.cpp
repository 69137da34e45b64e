// The converters and the counter engine: level scans, counting measurements and period
// measurements over the simulated light.
#include <algorithm>
#include <cmath>

#include "model.h"

namespace tqsim {
namespace detail {

uint32_t Random::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return state_;
}

double Random::uniform() {
  return next() / 4294967296.0;
}

double Random::gaussian() {
  double u = 1.0 - uniform();  // (0, 1]
  double v = uniform();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

Converter::Converter(double darkRate, double lightRate, double phase)
    : darkRate_(darkRate), lightRate_(lightRate), phase_(phase) {}

double Converter::pulsesAt(const LightWaveform& light, double t) const {
  double charge = darkRate_ * t + lightRate_ * light.integral(t);
  return phase_ + charge * 1e-6;
}

double Converter::timeOf(const LightWaveform& light, double pulses, double lo, double hi) const {
  for (int i = 0; i < 80 && hi - lo > 1e-6; ++i) {
    double mid = 0.5 * (lo + hi);
    if (pulsesAt(light, mid) < pulses) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

void putCounter(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 3; ++i) {
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    out.push_back(static_cast<uint8_t>((b << 4) | (b >> 4)));
  }
}

namespace {

std::array<Converter, kChannels> makeConverters(const Display& display, Random& random) {
  const ChannelModel& m = channelModel();
  std::array<double, kChannels> rates = channelRates(display.xyz);
  auto make = [&](int c) {
    return Converter(m.darkRate[c], rates[c] - m.darkRate[c], random.uniform());
  };
  return {make(0), make(1), make(2), make(3), make(4), make(5), make(6), make(7)};
}

uint32_t stamp(double micros) {
  return static_cast<uint32_t>(std::floor(micros)) & 0xFFFFFF;
}

void putLevel(std::vector<uint8_t>& out, uint16_t level) {
  out.push_back(static_cast<uint8_t>(level >> 8));
  out.push_back(static_cast<uint8_t>(level));
}

}  // namespace

CounterEngine::CounterEngine(const Display& display, const Options& options)
    : light_(display),
      jitter_(options.jitterMicros),
      random_(options.seed),
      converters_(makeConverters(display, random_)) {}

void CounterEngine::reset() {
  totals_.fill(0);
}

uint16_t CounterEngine::levelAt(double t) const {
  const Converter& c = converters_[kLevelChannel];
  return lightLevel(c.darkRate() + c.lightRate() * light_.at(t));
}

bool CounterEngine::risesPast(uint16_t threshold) const {
  const Converter& c = converters_[kLevelChannel];
  uint16_t low = lightLevel(c.darkRate() + c.lightRate() * light_.trough());
  uint16_t high = lightLevel(c.darkRate() + c.lightRate() * light_.peak());
  return light_.modulated() && low < threshold && threshold <= high;
}

ChannelCount CounterEngine::count(int c, double a, double b) {
  const Converter& conv = converters_[c];
  double pa = std::floor(conv.pulsesAt(light_, a));
  double pb = std::floor(conv.pulsesAt(light_, b));
  ChannelCount out;
  if (pb <= pa) return out;
  out.pulses = static_cast<uint32_t>(pb - pa);
  double first = conv.timeOf(light_, pa + 1.0, a, b) - a;
  double last = conv.timeOf(light_, pb, a, b) - a;
  if (jitter_ > 0.0) {
    first += jitter_ * random_.gaussian();
    last += jitter_ * random_.gaussian();
  }
  out.firstEdge = std::clamp(first, 0.0, b - a);
  out.lastEdge = std::clamp(last, out.firstEdge, b - a);
  return out;
}

EngineResult CounterEngine::scanLevels(double start, uint32_t window) const {
  const Converter& c = converters_[kLevelChannel];
  double end = start + window;
  EngineResult r;
  putLevel(r.packets, lightLevel(c.darkRate() + c.lightRate() * light_.lowest(start, end)));
  putLevel(r.packets, lightLevel(c.darkRate() + c.lightRate() * light_.highest(start, end)));
  r.packets.resize(8, 0);
  r.endTime = end;
  return r;
}

EngineResult CounterEngine::measure(double start, const MeasureSetup& setup, uint8_t status) {
  double begin = start;
  uint8_t reported = status;
  if (setup.longWindow != 0) {
    double refresh = light_.nextRefresh(start);
    if (risesPast(setup.threshold) && refresh - start <= setup.longWindow) {
      begin = refresh;
    } else {
      begin = start + setup.longWindow;  // no trigger: count unsynchronised
      if (reported == 0) reported = 2;
    }
  }
  double end = begin + setup.durationMicros;
  std::array<ChannelCount, kChannels> counts;
  for (int c = 0; c < kChannels; ++c) {
    counts[c] = count(c, begin, end);
    totals_[c] = (totals_[c] + counts[c].pulses) & 0xFFFFFF;
  }
  EngineResult r;
  r.packets = {reported, 0, 0, 0, 0, 0, 0, 0};
  for (const ChannelCount& n : counts) putCounter(r.packets, stamp(n.lastEdge));
  for (const ChannelCount& n : counts) putCounter(r.packets, stamp(n.firstEdge));
  for (uint32_t total : totals_) putCounter(r.packets, total);
  r.endTime = end;
  return r;
}

EngineResult CounterEngine::measurePeriod(double start, const PeriodSetup& setup,
                                          uint8_t status) const {
  double period = light_.framePeriod();
  // Crossings closer than shortWindow to the one before are ignored.
  double step = period * std::max(1.0, std::ceil(setup.shortWindow / period - 1e-9));
  double first = light_.nextRefresh(start);
  double last = first + step * setup.periodCount;
  bool found = risesPast(setup.threshold) && setup.periodCount != 0 &&
               first - start <= setup.longWindow && step <= setup.longWindow &&
               last - first <= setup.periodWindow;
  EngineResult r;
  uint32_t total = 0;
  if (found) {
    total = static_cast<uint32_t>(static_cast<int64_t>(std::floor(last)) -
                                  static_cast<int64_t>(std::floor(first))) &
            0xFFFFFF;
    r.endTime = last;
  } else {
    r.endTime = start + std::min<double>(setup.longWindow, setup.periodWindow);
  }
  uint8_t reported = status != 0 ? status : (found ? 0 : 2);
  r.packets = {reported,
               static_cast<uint8_t>(total >> 16),
               static_cast<uint8_t>(total >> 8),
               static_cast<uint8_t>(total),
               0,
               0,
               0,
               0};
  return r;
}

}  // namespace detail
}  // namespace tqsim
