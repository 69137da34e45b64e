// The converters and the counter engine: level scans, counting measurements and period
// measurements over the simulated light.
#include <algorithm>
#include <cmath>

#include "model.h"

namespace tqsim {
namespace detail {

// An xorshift step. A state of 0 would map to itself, so the generator needs a non-zero state.
uint32_t Random::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 17;
  state_ ^= state_ << 5;
  return state_;
}

double Random::uniform() {
  return next() / 4294967296.0;
}

// The Box-Muller transform, using the cosine half. Each call takes two uniform draws, and u is
// kept off 0 so that its logarithm is finite.
double Random::gaussian() {
  double u = 1.0 - uniform();  // (0, 1]
  double v = uniform();
  return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

Converter::Converter(double darkRate, double lightRate, double phase)
    : darkRate_(darkRate), lightRate_(lightRate), anchorPulses_(phase) {}

// Rates are in Hz and times in microseconds, hence the 1e-6: a dark rate of 2 Hz over 500,000 us
// adds one pulse. The result is fractional; its whole part is the number of pulses fired.
double Converter::pulsesAt(const Light& light, double t) const {
  double charge = darkRate_ * (t - anchorTime_) +
                  lightRate_ * (light.integral(t) - anchorIntegral_) +
                  settlingRate_ * (light.settlingIntegral(t) - anchorSettling_);
  return anchorPulses_ + charge * 1e-6;
}

void Converter::retune(const Light& before, double t, const Light& light, double lightRate,
                       double settlingRate) {
  // The pulse count must be read first, with the old light, rates and anchors. Anchoring it at t
  // keeps the count continuous, so the part-filled integrator carries over the change of light.
  anchorPulses_ = pulsesAt(before, t);
  anchorTime_ = t;
  anchorIntegral_ = light.integral(t);
  anchorSettling_ = light.settlingIntegral(t);
  lightRate_ = lightRate;
  settlingRate_ = settlingRate;
}

// Bisection, which needs pulsesAt() not to fall between lo and hi. It narrows to 1e-6 us; the cap
// of 80 steps ends the loop where doubles at large times are too coarse to get that close.
// Returning hi gives a time at or just after the crossing.
double Converter::timeOf(const Light& light, double pulses, double lo, double hi) const {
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

// The low 24 bits go out lowest byte first, each byte with its nibbles swapped: 0x123456 becomes
// 65 43 21.
void putCounter(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 3; ++i) {
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    out.push_back(static_cast<uint8_t>((b << 4) | (b >> 4)));
  }
}

namespace {

// channelRates() includes the dark rate, which Converter adds separately. Without it the result is
// linear in xyz, so it also serves for the colour difference settleBy_, whose rates may be
// negative.
std::array<double, kChannels> lightRatesOf(const Tristimulus& xyz) {
  const ChannelModel& m = channelModel();
  std::array<double, kChannels> rates = channelRates(xyz);
  for (int c = 0; c < kChannels; ++c) rates[c] -= m.darkRate[c];
  return rates;
}

std::array<Converter, kChannels> makeConverters(const std::array<double, kChannels>& lightRates,
                                                Random& random) {
  const ChannelModel& m = channelModel();
  auto make = [&](int c) { return Converter(m.darkRate[c], lightRates[c], random.uniform()); };
  // A braced list is evaluated left to right, so channel 0 takes the first random phase and a
  // given seed yields the same phases.
  return {make(0), make(1), make(2), make(3), make(4), make(5), make(6), make(7)};
}

// Draws from a Poisson distribution of this mean (0 for a mean of 0).
uint64_t poisson(std::mt19937_64& random, double mean) {
  // The standard distribution requires a mean above 0.
  if (mean <= 0.0) return 0;
  return static_cast<uint64_t>(std::poisson_distribution<int64_t>(mean)(random));
}

double uniformOpen(std::mt19937_64& random) {  // (0, 1)
  // The top 53 bits plus half a step, over 2^53. The half step keeps 0 out, so the logarithms in
  // countNoisy() stay finite.
  return (static_cast<double>(random() >> 11) + 0.5) / 9007199254740992.0;
}

// Whole microseconds modulo 2^24, so a stamp wraps after about 16.8 s.
uint32_t stamp(double micros) {
  return static_cast<uint32_t>(std::floor(micros)) & 0xFFFFFF;
}

void putLevel(std::vector<uint8_t>& out, uint16_t level) {
  out.push_back(static_cast<uint8_t>(level >> 8));
  out.push_back(static_cast<uint8_t>(level));
}

}  // namespace

// Members are initialised in the order the class declares them, so lightRates_ and random_ must be
// declared ahead of converters_.
CounterEngine::CounterEngine(const Display& display, const Options& options)
    : light_{LightWaveform(display)},
      jitter_(options.jitterMicros),
      noise_(noiseOn(options)),
      random_(options.seed),
      noiseRandom_(options.seed),
      target_(display.xyz),
      lightRates_(lightRatesOf(display.xyz)),
      converters_(makeConverters(lightRates_, random_)) {
  show(display, 0.0);
}

// Clears the running totals alone; the converters keep their charge and the display its drift and
// settling.
void CounterEngine::reset() {
  totals_.fill(0);
}

void CounterEngine::show(const Display& display, double t, bool keepDrift) {
  // The old light and the colour reached at t are taken before anything is overwritten. A change
  // that comes while an earlier one is still settling therefore starts from the colour reached so
  // far.
  Light before = light_;
  Tristimulus from = xyzAt(t);
  target_ = display.xyz;
  settleBy_ = {};
  light_ = Light{LightWaveform(display), t, 0.0};
  if (display.responseMicros > 0.0) {
    // The step still to go, which fades as the display settles. Going from Y 100 to Y 20 stores
    // 80, so xyzAt(t) starts at 20 + 80 = 100 and approaches 20.
    settleBy_ = {from.x - target_.x, from.y - target_.y, from.z - target_.z};
    light_.settleMicros = display.responseMicros;
  }
  lightRates_ = lightRatesOf(target_);
  settlingRates_ = lightRatesOf(settleBy_);
  for (int c = 0; c < kChannels; ++c) {
    converters_[c].retune(before, t, light_, lightRates_[c], settlingRates_[c]);
  }
  // With keepDrift the warm-up clock runs on, as for new content on the same display; otherwise
  // the warm-up starts afresh at t.
  if (keepDrift) return;
  shownAt_ = t;
  driftFraction_ = display.driftMinutes > 0.0 ? display.driftPercent / 100.0 : 0.0;
  driftMicros_ = display.driftMinutes * 60e6;
}

Tristimulus CounterEngine::xyzAt(double t) const {
  double s = light_.settling(t);
  return {target_.x + s * settleBy_.x, target_.y + s * settleBy_.y, target_.z + s * settleBy_.z};
}

double CounterEngine::drift(double t) const {
  // Also avoids dividing by a zero time constant, since the fraction is 0 whenever the minutes are
  // not positive. For 4 % over 5 minutes the factor 5 minutes after the start is 1 + 0.04 * 0.632
  // = 1.025.
  if (driftFraction_ == 0.0) return 1.0;
  return 1.0 + driftFraction_ * -std::expm1(-std::max(0.0, t - shownAt_) / driftMicros_);
}

// The level detector's reading for a light factor at time t.
uint16_t CounterEngine::level(double factor, double t) const {
  const Converter& c = converters_[kLevelChannel];
  double rate = lightRates_[kLevelChannel] + settlingRates_[kLevelChannel] * light_.settling(t);
  return lightLevel(c.darkRate() + rate * drift(t) * factor);
}

uint16_t CounterEngine::levelAt(double t) const {
  return level(light_.waveform.at(t), t);
}

// The threshold must lie above the trough's level and at or below the peak's. Steady light gives
// no trigger, whatever the threshold.
bool CounterEngine::risesPast(uint16_t threshold, double t) const {
  const LightWaveform& w = light_.waveform;
  return w.modulated() && level(w.trough(), t) < threshold && threshold <= level(w.peak(), t);
}

ChannelCount CounterEngine::count(int c, double a, double b) {
  return noise_ ? countNoisy(c, a, b) : countExact(c, a, b);
}

// Electronic jitter on the two edges the counter stamps.
void CounterEngine::addJitter(ChannelCount& out, double first, double last, double span) {
  // Without jitter no random numbers are drawn. The clamps below then keep both edges inside the
  // window and the last one no earlier than the first.
  if (jitter_ > 0.0) {
    first += jitter_ * random_.gaussian();
    last += jitter_ * random_.gaussian();
  }
  out.firstEdge = std::clamp(first, 0.0, span);
  out.lastEdge = std::clamp(last, out.firstEdge, span);
}

// The integrate-and-fire converter: the pulses are the whole numbers its integrator passes. A
// drifting display is taken at its luminance in the middle of the window.
ChannelCount CounterEngine::countExact(int c, double a, double b) {
  Converter& conv = converters_[c];
  double warm = drift(0.5 * (a + b));
  double rate = lightRates_[c] * warm, settlingRate = settlingRates_[c] * warm;
  // The drifted rate applies from a onwards; charge gathered before a stays counted at the old
  // rate.
  if (rate != conv.lightRate() || settlingRate != conv.settlingRate()) {
    conv.retune(light_, a, light_, rate, settlingRate);
  }
  // With 3.4 pulses at a and 7.2 at b, pa is 3 and pb is 7: four pulses, the first where the
  // integrator passes 4 and the last where it passes 7.
  double pa = std::floor(conv.pulsesAt(light_, a));
  double pb = std::floor(conv.pulsesAt(light_, b));
  ChannelCount out;
  if (pb <= pa) return out;
  out.pulses = static_cast<uint32_t>(pb - pa);
  double first = conv.timeOf(light_, pa + 1.0, a, b) - a;
  double last = conv.timeOf(light_, pb, a, b) - a;
  addJitter(out, first, last, b - a);
  return out;
}

// Light and dark pulses as two Poisson processes: the count over the window is Poisson with the
// mean of today's rate integrated over it, and given the count the pulse times are independent,
// distributed as the rate. The first and last of them are drawn directly: the latest as the
// largest of n uniform variates, the earliest as the smallest of the other n - 1 below it.
ChannelCount CounterEngine::countNoisy(int c, double a, double b) {
  const double dark = channelModel().darkRate[c];
  const double warm = drift(0.5 * (a + b));
  const double light = lightRates_[c] * warm, settlingLight = settlingRates_[c] * warm;
  const double lightA = light_.integral(a), settlingA = light_.settlingIntegral(a);
  // Pulses expected from light between a and t, times 1e6. Starting from a keeps it 0 at the
  // window's start.
  auto lit = [&](double t) {
    return light * (light_.integral(t) - lightA) +
           settlingLight * (light_.settlingIntegral(t) - settlingA);
  };
  auto charge = [&](double t) { return dark * (t - a) + lit(t); };
  const double total = charge(b);
  uint64_t n = poisson(noiseRandom_, lit(b) * 1e-6) + poisson(noiseRandom_, dark * (b - a) * 1e-6);
  ChannelCount out;
  if (n == 0 || total <= 0.0) return out;
  out.pulses = static_cast<uint32_t>(std::min<uint64_t>(n, 0xFFFFFFFFu));
  // The largest of n uniform variates is distributed as U^(1/n), and the smallest of n - 1 as 1 -
  // U^(1/(n-1)); expm1 keeps the latter accurate for large n. For n = 2 and draws 0.25 and 0.6,
  // latest is 0.5 and earliest 0.5 * 0.4 = 0.2. A single pulse is both edges.
  double latest = std::exp(std::log(uniformOpen(noiseRandom_)) / static_cast<double>(n));
  double earliest =
      n == 1
          ? latest
          : latest * -std::expm1(std::log(uniformOpen(noiseRandom_)) / static_cast<double>(n - 1));
  // Finds the time by which this fraction of the window's expected pulses has arrived, so edges
  // fall mostly where the light is bright.
  auto timeAt = [&](double fraction) {
    double lo = a, hi = b, target = fraction * total;
    for (int i = 0; i < 80 && hi - lo > 1e-6; ++i) {
      double mid = 0.5 * (lo + hi);
      (charge(mid) < target ? lo : hi) = mid;
    }
    return hi - a;
  };
  addJitter(out, timeAt(earliest), timeAt(latest), b - a);
  return out;
}

// The reply holds the lowest and then the highest level, high byte first, padded to one 8-byte
// packet. Drift and settling are taken at the start of the window.
EngineResult CounterEngine::scanLevels(double start, uint32_t window) const {
  double end = start + window;
  EngineResult r;
  putLevel(r.packets, level(light_.waveform.lowest(start, end), start));
  putLevel(r.packets, level(light_.waveform.highest(start, end), start));
  r.packets.resize(8, 0);
  r.endTime = end;
  return r;
}

EngineResult CounterEngine::measure(double start, const MeasureSetup& setup, uint8_t status) {
  double begin = start;
  uint8_t reported = status;
  // A longWindow of 0 starts counting at once. Otherwise counting waits for the next refresh,
  // provided the light crosses the threshold and the refresh comes within longWindow.
  if (setup.longWindow != 0) {
    double refresh = light_.waveform.nextRefresh(start);
    if (risesPast(setup.threshold, start) && refresh - start <= setup.longWindow) {
      begin = refresh;
    } else {
      begin = start + setup.longWindow;  // no trigger: count unsynchronised
      // A status already set by the caller takes precedence over the missing trigger.
      if (reported == 0) reported = 2;
    }
  }
  double end = begin + setup.durationMicros;
  std::array<ChannelCount, kChannels> counts;
  for (int c = 0; c < kChannels; ++c) {
    counts[c] = count(c, begin, end);
    // The totals run on from one measurement to the next until reset(), wrapping at 24 bits like
    // the counters sent.
    totals_[c] = (totals_[c] + counts[c].pulses) & 0xFFFFFF;
  }
  EngineResult r;
  // The status packet is followed by 24 counters of 3 bytes, 80 bytes or ten packets in all. The
  // last edges come before the first edges.
  r.packets = {reported, 0, 0, 0, 0, 0, 0, 0};
  for (const ChannelCount& n : counts) putCounter(r.packets, stamp(n.lastEdge));
  for (const ChannelCount& n : counts) putCounter(r.packets, stamp(n.firstEdge));
  for (uint32_t total : totals_) putCounter(r.packets, total);
  r.endTime = end;
  return r;
}

EngineResult CounterEngine::measurePeriod(double start, const PeriodSetup& setup,
                                          uint8_t status) const {
  double period = light_.waveform.framePeriod();
  // Crossings closer than shortWindow to the one before are ignored.
  double step = period * std::max(1.0, std::ceil(setup.shortWindow / period - 1e-9));
  double first = light_.waveform.nextRefresh(start);
  double last = first + step * setup.periodCount;
  bool found = risesPast(setup.threshold, start) && setup.periodCount != 0 &&
               first - start <= setup.longWindow && step <= setup.longWindow &&
               last - first <= setup.periodWindow;
  EngineResult r;
  uint32_t total = 0;
  if (found) {
    // Each edge is cut to whole microseconds before subtracting, as a counter would stamp it. One
    // 60 Hz period from 16,666.67 to 33,333.33 gives 33,333 - 16,666 = 16,667.
    total = static_cast<uint32_t>(static_cast<int64_t>(std::floor(last)) -
                                  static_cast<int64_t>(std::floor(first))) &
            0xFFFFFF;
    r.endTime = last;
  } else {
    // Without a valid period the measurement ends after the shorter of the two windows and the
    // total stays 0.
    r.endTime = start + std::min<double>(setup.longWindow, setup.periodWindow);
  }
  uint8_t reported = status != 0 ? status : (found ? 0 : 2);
  // The total goes out high byte first, unlike the nibble-swapped counters of putCounter().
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
