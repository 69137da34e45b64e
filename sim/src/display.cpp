// The displays under the instrument and the light they give over time.
#include <algorithm>
#include <cmath>

#include "model.h"

namespace tqsim {
namespace {

// D65 white of luminance y.
Tristimulus white(double y) {
  // 100 cd/m^2 gives 95.047, 100, 108.883, the reference white that fitMatrix() weights its
  // channels by.
  return {0.95047 * y, y, 1.08883 * y};
}

Display steady(const char* name, const char* description, Tristimulus xyz) {
  // The values are matched to the fields of Display by position, so a change in their order there
  // must be followed here and in modulated(). The 60 Hz still sets period_ for steady light,
  // though its brightness does not depend on it.
  return Display{name, description, xyz, 60.0, Waveform::kSteady, 0.0};
}

Display modulated(const char* name, const char* description, Tristimulus xyz, double hz,
                  double decay) {
  return Display{name, description, xyz, hz, Waveform::kModulated, decay};
}

Display pwm(const char* name, const char* description, Tristimulus xyz, double hz, double duty) {
  Display d = steady(name, description, xyz);
  d.waveform = Waveform::kPwm;
  d.pwmHz = hz;
  d.pwmDuty = duty;
  return d;
}

Display warmingUp(const char* name, const char* description, Tristimulus xyz, double percent,
                  double minutes) {
  Display d = steady(name, description, xyz);
  d.driftPercent = percent;
  d.driftMinutes = minutes;
  return d;
}

std::vector<Display> makePresets() {
  return {
      steady("steady-white", "backlit panel, D65 white, 120 cd/m^2", white(120.0)),
      modulated("modulated-white", "impulse display, D65 white, 100 cd/m^2, 60 Hz", white(100.0),
                60.0, 1500.0),
      steady("dim-grey", "backlit panel, D65 grey, 0.5 cd/m^2", white(0.5)),
      modulated("dim-grey-modulated", "impulse display, D65 grey, 0.5 cd/m^2, 59.94 Hz", white(0.5),
                59.94, 1500.0),
      modulated("ntsc-grey", "impulse display, D65 grey, 40 cd/m^2, 59.94 Hz", white(40.0), 59.94,
                1500.0),
      modulated("blue-primary", "impulse display, saturated blue, 7.2 cd/m^2, 75 Hz",
                {18.05, 7.22, 95.05}, 75.0, 1200.0),
      steady("red-primary", "backlit panel, saturated red, 21 cd/m^2", {41.24, 21.26, 1.93}),
      steady("green-primary", "backlit panel, saturated green, 72 cd/m^2", {35.76, 71.52, 11.92}),
      modulated("modulated-120", "impulse display, D65 white, 80 cd/m^2, 120 Hz", white(80.0),
                120.0, 1000.0),
      modulated("modulated-144", "impulse display, D65 white, 60 cd/m^2, 144 Hz", white(60.0),
                144.0, 800.0),
      steady("bright-white", "backlit panel, D65 white, 500 cd/m^2", white(500.0)),
      pwm("pwm-240", "backlit panel dimmed by 240 Hz PWM at 30 %, D65 white, 100 cd/m^2",
          white(100.0), 240.0, 0.3),
      warmingUp("warming-up",
                "backlit panel warming up, D65 white, 100 cd/m^2 rising 4 % (time constant 5 min)",
                white(100.0), 4.0, 5.0),
  };
}

}  // namespace

const std::vector<Display>& presets() {
  // Built on first use and then left unchanged, so the pointers findPreset() returns stay valid
  // for the rest of the run.
  static const std::vector<Display> all = makePresets();
  return all;
}

const Display* findPreset(const std::string& name) {
  for (const Display& d : presets()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

namespace detail {

namespace {

// A waveform whose parameters are missing or out of range falls back to steady light, so the
// formulas below can divide by the decay and the duty. A PWM duty of 1 is continuous light and
// counts as steady too.
Waveform kindOf(const Display& d) {
  if (d.waveform == Waveform::kModulated && d.refreshHz > 0.0 && d.decayMicros > 0.0) {
    return Waveform::kModulated;
  }
  if (d.waveform == Waveform::kPwm && d.pwmHz > 0.0 && d.pwmDuty > 0.0 && d.pwmDuty < 1.0) {
    return Waveform::kPwm;
  }
  return Waveform::kSteady;
}

}  // namespace

// kind_, period_ and decay_ feed the later members, so the class must declare them in this order.
// norm_ scales the exponential to a mean of 1 over a frame, which makes a display's xyz its time
// average. At 60 Hz with a 1,500 us decay it is about 11.1, the peak relative to the mean.
LightWaveform::LightWaveform(const Display& display)
    : kind_(kindOf(display)),
      period_(kind_ == Waveform::kPwm   ? 1e6 / display.pwmHz
              : display.refreshHz > 0.0 ? 1e6 / display.refreshHz
                                        : 1e6 / 60.0),
      decay_(display.decayMicros > 0.0 ? display.decayMicros : 1.0),
      norm_(period_ / (decay_ * -std::expm1(-period_ / decay_))),
      duty_(kind_ == Waveform::kPwm ? display.pwmDuty : 1.0) {}

double LightWaveform::at(double t) const {
  // Time since the last refresh, from 0 up to one period; refreshes fall on whole multiples of
  // period_.
  double u = t - std::floor(t / period_) * period_;
  switch (kind_) {
    case Waveform::kModulated:
      return norm_ * std::exp(-u / decay_);
    case Waveform::kPwm:
      // The on-phase is brightened by 1 / duty to keep the mean at 1: a duty of 0.3 gives 3.33
      // while on.
      return u < duty_ * period_ ? 1.0 / duty_ : 0.0;
    default:
      return 1.0;
  }
}

// The factor integrated from time 0. As its mean is 1, each whole frame adds exactly period_ and
// just the current frame needs the waveform. With PWM at 240 Hz and a duty of 0.3, the whole
// cycle's 4,167 us are gathered within its first 1,250.
double LightWaveform::integral(double t) const {
  double frames = std::floor(t / period_);
  double u = t - frames * period_;
  switch (kind_) {
    case Waveform::kModulated:
      return frames * period_ + norm_ * decay_ * -std::expm1(-u / decay_);
    case Waveform::kPwm:
      return frames * period_ + std::min(u, duty_ * period_) / duty_;
    default:
      return t;
  }
}

double LightWaveform::peak() const {
  switch (kind_) {
    case Waveform::kModulated:
      return norm_;
    case Waveform::kPwm:
      return 1.0 / duty_;
    default:
      return 1.0;
  }
}

double LightWaveform::trough() const {
  switch (kind_) {
    case Waveform::kModulated:
      // The value approached at the end of a frame, just before the next refresh lifts the light
      // to norm_ again.
      return norm_ * std::exp(-period_ / decay_);
    case Waveform::kPwm:
      return 0.0;
    default:
      return 1.0;
  }
}

// The result lies after t even when t is itself a refresh: at t = 0 it is one full period.
double LightWaveform::nextRefresh(double t) const {
  return (std::floor(t / period_) + 1.0) * period_;
}

// Integrates the factor times exp(-(s - t0) / tau) over s from a to b. Both must lie within the
// single frame that starts at `frame`, because the formulas hold no refresh.
double LightWaveform::piece(double t0, double tau, double frame, double a, double b) const {
  switch (kind_) {
    case Waveform::kModulated: {
      // norm exp(-(s - frame) / decay) exp(-(s - t0) / tau): one exponential of both rates.
      double lambda = 1.0 / (1.0 / decay_ + 1.0 / tau);
      return norm_ * std::exp(-(a - frame) / decay_ - (a - t0) / tau) * lambda *
             -std::expm1(-(b - a) / lambda);
    }
    case Waveform::kPwm:
      // PWM light is dark after the on-phase, so the interval is cut there; one lying wholly in
      // the dark gives 0.
      b = std::min(b, frame + duty_ * period_);
      if (b <= a) return 0.0;
      return tau / duty_ * std::exp(-(a - t0) / tau) * -std::expm1(-(b - a) / tau);
    default:
      return tau * std::exp(-(a - t0) / tau) * -std::expm1(-(b - a) / tau);
  }
}

// The whole frames between the first and the last are a geometric series: frame k weighs
// exp(-(k T - t0) / tau) times the first frame's integral of the factor times exp(-u / tau).
double LightWaveform::weighted(double t0, double tau, double t) const {
  if (t <= t0) return 0.0;
  if (kind_ == Waveform::kSteady) return piece(t0, tau, t0, t0, t);
  double first = std::floor(t0 / period_), last = std::floor(t / period_);
  if (first == last) return piece(t0, tau, first * period_, t0, t);
  // The partial frames at either end. When t falls on a refresh the second piece has no length and
  // adds nothing.
  double sum = piece(t0, tau, first * period_, t0, (first + 1.0) * period_) +
               piece(t0, tau, last * period_, last * period_, t);
  double whole = last - first - 1.0;
  // From frame 2 to frame 5 there are two whole frames, 3 and 4. The exponential in front fades
  // the weight to the start of frame 3, and the quotient of expm1 terms is the series 1 +
  // exp(ratio) + ..., one term for each whole frame. Without a whole frame this is skipped.
  if (whole > 0.0) {
    double ratio = -period_ / tau;
    sum += std::exp(-((first + 1.0) * period_ - t0) / tau) * piece(0.0, tau, 0.0, 0.0, period_) *
           std::expm1(whole * ratio) / std::expm1(ratio);
  }
  return sum;
}

double Light::settlingIntegral(double t) const {
  // A settling time of 0 means the display changes at once; leaving here also avoids dividing by
  // it.
  if (settleMicros <= 0.0) return 0.0;
  return waveform.weighted(settleStart, settleMicros, t);
}

double Light::settling(double t) const {
  if (settleMicros <= 0.0) return 0.0;
  // Before settleStart the factor is held at 1 rather than growing above it.
  return std::exp(-std::max(0.0, t - settleStart) / settleMicros);
}

// Within a frame (or a PWM cycle) the light only falls, so the extremes lie at the window's ends or
// at a refresh.
double LightWaveform::highest(double a, double b) const {
  // A refresh inside the window, or right at its end, brings the peak. Otherwise the light has
  // been falling since a, so its first value is the highest.
  if (modulated() && nextRefresh(a) <= b) return peak();
  return at(a);
}

double LightWaveform::lowest(double a, double b) const {
  // The light reaches its trough just before any refresh in the window; with none, the value at b
  // is the lowest.
  if (modulated() && nextRefresh(a) <= b) return trough();
  return at(b);
}

uint16_t lightLevel(double channelRateHz) {
  // The rate is cut to whole steps above the dark offset. Capping at 65535 comes before the cast,
  // since converting a larger double to 16 bits is undefined.
  double level = kLevelDarkOffset + std::floor(channelRateHz / kLevelHzPerStep);
  return static_cast<uint16_t>(std::min(level, 65535.0));
}

}  // namespace detail

// Each row gives one channel's response to X, Y and Z, and the second list holds the dark rates in
// the same channel order. The simulated converters and fitMatrix() share this model, so a change
// here moves the light signal and the factory calibration together.
const ChannelModel& channelModel() {
  // Eight filtered photodiodes from violet to deep red, and one unfiltered; Hz per cd/m^2.
  static const ChannelModel model{
      {{
          {260.0, 60.0, 1400.0},   // violet
          {150.0, 380.0, 1150.0},  // blue
          {110.0, 1150.0, 420.0},  // cyan-green
          {420.0, 1500.0, 90.0},   // green
          {1050.0, 1100.0, 25.0},  // yellow
          {1350.0, 700.0, 15.0},   // orange
          {1250.0, 420.0, 10.0},   // red
          {900.0, 1000.0, 820.0},  // unfiltered
      }},
      {{2.1, 1.6, 2.8, 1.9, 3.3, 2.4, 4.1, 3.0}},
  };
  return model;
}

std::array<double, kChannels> channelRates(const Tristimulus& xyz) {
  const ChannelModel& m = channelModel();
  std::array<double, kChannels> rates{};
  for (int c = 0; c < kChannels; ++c) {
    const auto& s = m.sensitivity[c];
    // Linear in xyz apart from the dark rate, which remains when the display is black.
    rates[c] = m.darkRate[c] + s[0] * xyz.x + s[1] * xyz.y + s[2] * xyz.z;
  }
  return rates;
}

}  // namespace tqsim
