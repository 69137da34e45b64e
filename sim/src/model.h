// Inner working of the simulated instrument: the light under it, the converters, the counter
// engine, the factory calibration and the start-up checks. Times are microseconds of the
// instrument's clock, held as doubles.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "tqsim/simulator.h"

namespace tqsim {
namespace detail {

// The display's light over time as a factor of its time average (mean 1).
class LightWaveform {
 public:
  explicit LightWaveform(const Display& display);

  bool modulated() const { return modulated_; }
  double framePeriod() const { return period_; }
  // Light factor at time t; just after a refresh for t on a frame start.
  double at(double t) const;
  // Integral of the factor from 0 to t, in microseconds.
  double integral(double t) const;
  // Highest and lowest factor over [a, b].
  double highest(double a, double b) const;
  double lowest(double a, double b) const;
  // The factor just after and just before a refresh.
  double peak() const;
  double trough() const;
  // Start of the first frame strictly after t.
  double nextRefresh(double t) const;

 private:
  bool modulated_;
  double period_;
  double decay_;
  double norm_;  // T / (tau (1 - exp(-T / tau)))
};

// The level detector behind the unfiltered channel: 16-bit levels.
constexpr int kLevelChannel = 7;
constexpr double kLevelHzPerStep = 16.0;
constexpr uint16_t kLevelDarkOffset = 4;
uint16_t lightLevel(double channelRateHz);

// One integrate-and-fire converter: a pulse each time the integrated rate passes a whole number.
class Converter {
 public:
  Converter(double darkRate, double lightRate, double phase);
  double pulsesAt(const LightWaveform& light, double t) const;  // integrator, unwrapped
  // The time at which the integrator reaches `pulses`, searched in [lo, hi].
  double timeOf(const LightWaveform& light, double pulses, double lo, double hi) const;
  double lightRate() const { return lightRate_; }
  double darkRate() const { return darkRate_; }

 private:
  double darkRate_;
  double lightRate_;
  double phase_;  // the integrator's start, in pulses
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

  EngineResult scanLevels(double start, uint32_t window) const;
  EngineResult measure(double start, const MeasureSetup& setup, uint8_t status);
  EngineResult measurePeriod(double start, const PeriodSetup& setup, uint8_t status) const;

  // For the tests: what a window [a, b] counts on channel c.
  ChannelCount count(int c, double a, double b);
  uint16_t levelAt(double t) const;
  const LightWaveform& light() const { return light_; }

 private:
  bool risesPast(uint16_t threshold) const;

  LightWaveform light_;
  double jitter_;
  Random random_;
  std::array<Converter, kChannels> converters_;
  std::array<uint32_t, kChannels> totals_{};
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
