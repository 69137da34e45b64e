// Inner working of the simulated instrument: the light under it, the converters, the counter
// engine, the factory calibration and the start-up checks. Times are microseconds of the
// instrument's clock, held as doubles.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "tqsim/simulator.h"

namespace tqsim {
namespace detail {

// The display's light over time as a factor of its time average (mean 1): steady, a decaying
// step at each refresh, or a backlight switched on for the first pwmDuty of each PWM cycle.
class LightWaveform {
 public:
  explicit LightWaveform(const Display& display);

  // Whether the light rises periodically (at each refresh, or each time the backlight comes on).
  bool modulated() const { return kind_ != Waveform::kSteady; }
  double framePeriod() const { return period_; }
  // Light factor at time t; just after a rise for t on a frame start.
  double at(double t) const;
  // Integral of the factor from 0 to t, in microseconds.
  double integral(double t) const;
  // Highest and lowest factor over [a, b].
  double highest(double a, double b) const;
  double lowest(double a, double b) const;
  // The factor just after and just before a rise.
  double peak() const;
  double trough() const;
  // Start of the first frame strictly after t.
  double nextRefresh(double t) const;
  // Integral of the factor times exp(-(s - t0) / tau) from t0 to t, in microseconds.
  double weighted(double t0, double tau, double t) const;

 private:
  // The same integral over [a, b] inside the frame that starts at `frame`.
  double piece(double t0, double tau, double frame, double a, double b) const;

  Waveform kind_;
  double period_;
  double decay_;
  double norm_;  // T / (tau (1 - exp(-T / tau)))
  double duty_;
};

// The light's shape over time: the waveform, and a panel settling exponentially on a new level
// since `settleStart` (with settleMicros 0, none). A converter sees
// rate (waveform) + settlingRate (waveform times exp(-(t - settleStart) / settleMicros)).
struct Light {
  LightWaveform waveform;
  double settleStart = 0.0;
  double settleMicros = 0.0;

  double integral(double t) const { return waveform.integral(t); }
  double settlingIntegral(double t) const;
  // exp(-(t - settleStart) / settleMicros); 0 when the panel does not settle.
  double settling(double t) const;
};

// The level detector behind the unfiltered channel: 16-bit levels.
constexpr int kLevelChannel = 7;
constexpr double kLevelHzPerStep = 16.0;
constexpr uint16_t kLevelDarkOffset = 4;
uint16_t lightLevel(double channelRateHz);

// One integrate-and-fire converter: a pulse each time the integrated rate passes a whole number.
// The integrator runs on from an anchor, so that the light may change during a session.
class Converter {
 public:
  Converter(double darkRate, double lightRate, double phase);
  double pulsesAt(const Light& light, double t) const;  // integrator, unwrapped
  // The time at which the integrator reaches `pulses`, searched in [lo, hi].
  double timeOf(const Light& light, double pulses, double lo, double hi) const;
  // From t on the converter sees `light` at these rates; the integrator keeps its value at t.
  void retune(const Light& before, double t, const Light& light, double lightRate,
              double settlingRate);
  double lightRate() const { return lightRate_; }
  double settlingRate() const { return settlingRate_; }
  double darkRate() const { return darkRate_; }

 private:
  double darkRate_;
  double lightRate_;
  double settlingRate_ = 0.0;
  double anchorTime_ = 0.0;
  double anchorPulses_;  // the integrator at anchorTime_, in pulses; at first the start phase
  double anchorIntegral_ = 0.0;
  double anchorSettling_ = 0.0;
};

struct ChannelCount {
  uint32_t pulses = 0;
  double firstEdge = 0.0;  // relative to the window start
  double lastEdge = 0.0;
};

// Deterministic pseudo-random numbers (xorshift32) for phases and jitter.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed == 0 ? 0x9E3779B9u : seed) {}
  uint32_t next();
  double uniform();   // [0, 1)
  double gaussian();  // mean 0, deviation 1

 private:
  uint32_t state_;
};

// Counter engine requests.
struct MeasureSetup {
  uint32_t durationMicros = 0;
  uint16_t threshold = 0;
  uint16_t shortWindow = 0;
  uint16_t longWindow = 0;  // 0: free-running
};
struct PeriodSetup {
  uint32_t periodWindow = 0;
  uint16_t threshold = 0;
  uint16_t periodCount = 0;
  uint16_t shortWindow = 0;
  uint16_t longWindow = 0;
};
struct EngineResult {
  std::vector<uint8_t> packets;
  double endTime = 0.0;
};

class CounterEngine {
 public:
  CounterEngine(const Display& display, const Options& options);

  void reset();  // running totals back to 0
  // The light under the instrument from time t on; its drift starts at t unless `keepDrift`. A
  // display with a response time settles on it from the light at t.
  void show(const Display& display, double t, bool keepDrift = false);
  void setNoise(bool on) { noise_ = on; }
  bool noisy() const { return noise_; }

  EngineResult scanLevels(double start, uint32_t window) const;
  EngineResult measure(double start, const MeasureSetup& setup, uint8_t status);
  EngineResult measurePeriod(double start, const PeriodSetup& setup, uint8_t status) const;

  // For the tests: what a window [a, b] counts on channel c.
  ChannelCount count(int c, double a, double b);
  uint16_t levelAt(double t) const;
  const LightWaveform& light() const { return light_.waveform; }
  // The luminance factor of the warm-up drift at time t (1 without drift).
  double drift(double t) const;
  // The display's X, Y, Z at time t, without the waveform and the drift.
  Tristimulus xyzAt(double t) const;

 private:
  bool risesPast(uint16_t threshold, double t) const;
  uint16_t level(double factor, double t) const;
  ChannelCount countExact(int c, double a, double b);
  ChannelCount countNoisy(int c, double a, double b);
  void addJitter(ChannelCount& out, double first, double last, double span);

  Light light_;
  double jitter_;
  bool noise_;
  Random random_;
  std::mt19937_64 noiseRandom_;
  Tristimulus target_;                        // the display's X, Y, Z, settled
  Tristimulus settleBy_;                      // the light at the settling's start minus target_
  std::array<double, kChannels> lightRates_;  // at target_, without drift
  std::array<double, kChannels> settlingRates_{};  // at settleBy_
  std::array<Converter, kChannels> converters_;
  std::array<uint32_t, kChannels> totals_{};
  double shownAt_ = 0.0;
  double driftFraction_ = 0.0;
  double driftMicros_ = 0.0;
};

// The factory calibration written into a blank (0xFF) memory.
constexpr std::array<uint8_t, 8> kSerialNumber = {'T', 'Q', 'S', '0', '0', '4', '2', '7'};
void writeFactoryCalibration(std::array<uint8_t, 65536>& memory);
// The trim stored in the correction rows' linear terms (identity plus this).
extern const double kCorrectionTrim[3][3];
// Calibration matrix rows (offset, eight weights) before rounding to floats.
using CalibrationSet = std::array<std::array<double, 9>, 3>;
CalibrationSet fitMatrix(bool steadyFamily);

// Checks the configuration stream piece by piece.
class ConfigCheck {
 public:
  void reset();
  void piece(const std::vector<uint8_t>& data);
  // 1 before any piece since the reset, 0 after exactly the valid stream, else 2.
  uint8_t status() const;

 private:
  std::vector<uint8_t> stream_;
  bool malformed_ = false;
  bool started_ = false;
};
uint32_t crc32(const uint8_t* bytes, size_t count);

// Encodes one 24-bit counter value: least significant byte first, nibbles exchanged.
void putCounter(std::vector<uint8_t>& out, uint32_t value);

}  // namespace detail
}  // namespace tqsim
