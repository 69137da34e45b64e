// The converters' noise, displays that change during a session, the control commands and the
// bounded request log.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model.h"
#include "tqsim/control.h"
#include "tqsim/simulator.h"

namespace {

using namespace tqsim::detail;

tqsim::Display displayOf(const char* name) {
  const tqsim::Display* d = tqsim::findPreset(name);
  EXPECT_NE(d, nullptr) << name;
  return d ? *d : tqsim::Display{};
}

tqsim::Options noisy(uint32_t seed = 7) {
  tqsim::Options o;
  o.noise = tqsim::Noise::kOn;
  o.seed = seed;
  return o;
}

struct Sample {
  double mean = 0, variance = 0, meanFirst = 0;
};

// Counts of channel c over n back-to-back windows of `length` microseconds.
Sample sample(CounterEngine& engine, int c, double length, int n) {
  std::vector<double> counts;
  double first = 0;
  for (int i = 0; i < n; ++i) {
    double a = 1e6 + i * length;
    ChannelCount k = engine.count(c, a, a + length);
    counts.push_back(k.pulses);
    first += k.firstEdge;
  }
  Sample s;
  for (double v : counts) s.mean += v / n;
  for (double v : counts) s.variance += (v - s.mean) * (v - s.mean) / (n - 1);
  s.meanFirst = first / n;
  return s;
}

// Shot noise: counts are Poisson about rate x length (mean and variance agree), on steady,
// refreshed and PWM light, bright and dim; dark pulses alone when no light falls.
TEST(NoiseTest, CountsArePoissonAboutTheModel) {
  tqsim::Display black = displayOf("dim-grey");
  black.xyz = {0, 0, 0};
  struct Case {
    tqsim::Display display;
    double length;
  } cases[] = {{displayOf("dim-grey"), 16667},
               {displayOf("dim-grey-modulated"), 50000},
               {displayOf("bright-white"), 16667},
               {displayOf("pwm-240"), 12500},
               {black, 2e6}};
  const int n = 400;
  for (const Case& k : cases) {
    CounterEngine engine(k.display, noisy());
    auto rates = tqsim::channelRates(k.display.xyz);
    for (int c : {0, 6, 7}) {
      Sample s = sample(engine, c, k.length, n);
      double expected = rates[c] * k.length / 1e6;
      // The mean within 5 standard errors; the variance within 5 standard errors of a Poisson
      // variance (sqrt(2 / n) relative for large means).
      EXPECT_NEAR(s.mean, expected, 5 * std::sqrt(expected / n) + 1e-9) << k.display.name << c;
      EXPECT_NEAR(s.variance / expected, 1.0, 5 * std::sqrt(2.0 / n + 1.0 / (n * expected)))
          << k.display.name << " " << c;
    }
  }
}

// The first counted edge of a Poisson train comes on average one pulse interval after the window
// opens (the exact converter's comes at a phase fixed by the seed), and edges stay in the window.
TEST(NoiseTest, EdgesAreThoseOfARandomTrain) {
  tqsim::Display d = displayOf("steady-white");
  CounterEngine engine(d, noisy());
  double rate = tqsim::channelRates(d.xyz)[3];
  Sample s = sample(engine, 3, 20000, 2000);
  double interval = 1e6 / rate;
  EXPECT_NEAR(s.meanFirst, interval, 5 * interval / std::sqrt(2000.0));
  for (int i = 0; i < 100; ++i) {
    ChannelCount k = engine.count(3, 1e6 + i * 100.0, 1e6 + i * 100.0 + 100.0);
    EXPECT_LE(k.firstEdge, k.lastEdge);
    EXPECT_LE(k.lastEdge, 100.0);
  }
}

// Noise follows the seed: the same seed gives the same readings, another seed others; turning it
// off gives the exact converter back.
TEST(NoiseTest, SeededAndSwitchable) {
  tqsim::Display d = displayOf("dim-grey");
  auto counts = [&](tqsim::Options o) {
    CounterEngine e(d, o);
    std::vector<uint32_t> v;
    for (int i = 0; i < 20; ++i)
      v.push_back(e.count(i % 8, 1e6 + i * 1e5, 1e6 + i * 1e5 + 5e4).pulses);
    return v;
  };
  EXPECT_EQ(counts(noisy(1)), counts(noisy(1)));
  EXPECT_NE(counts(noisy(1)), counts(noisy(2)));
  tqsim::Options off = noisy(1);
  off.noise = tqsim::Noise::kOff;
  tqsim::Options exact;
  exact.seed = 1;
  EXPECT_EQ(counts(off), counts(exact));
  EXPECT_NE(counts(off), counts(noisy(1)));

  tqsim::Options real;
  real.time = tqsim::TimeMode::kReal;
  real.noise = tqsim::Noise::kInRealTime;
  EXPECT_TRUE(tqsim::noiseOn(real));
  real.time = tqsim::TimeMode::kVirtual;
  EXPECT_FALSE(tqsim::noiseOn(real));

  tqsim::Simulator sim(d, off);
  EXPECT_FALSE(sim.noisy());
  sim.setNoise(true);
  EXPECT_TRUE(sim.noisy());
}

// A PWM backlight: the light is 1 / duty while on and 0 while off, a rise each cycle.
TEST(ChangingDisplayTest, PwmBacklightSwitchesAtItsFrequency) {
  tqsim::Display d = displayOf("pwm-240");
  LightWaveform light(d);
  double T = 1e6 / 240;
  EXPECT_NEAR(light.framePeriod(), T, 1e-9);
  EXPECT_NEAR(light.at(10 * T + 0.1 * T), 1 / 0.3, 1e-12);
  EXPECT_EQ(light.at(10 * T + 0.31 * T), 0.0);
  EXPECT_NEAR(light.integral(10 * T + 0.15 * T) - light.integral(10 * T), 0.5 * T, 1e-6);
  EXPECT_EQ(light.lowest(10 * T, 10.2 * T), 1 / 0.3);
  EXPECT_EQ(light.lowest(10 * T, 10.5 * T), 0.0);
  EXPECT_EQ(light.highest(10.5 * T, 10.9 * T), 0.0);
  EXPECT_EQ(light.highest(10.5 * T, 11.1 * T), 1 / 0.3);
  // Levels between dark and the backlight's peak: the light counts as modulated.
  CounterEngine engine(d, {});
  EXPECT_LT(engine.levelAt(10.5 * T) * 5, engine.levelAt(10 * T));
}

// Warm-up: the luminance moves toward 1 + percent / 100 with the time constant, and the counts
// follow it, with and without noise.
TEST(ChangingDisplayTest, WarmUpDriftMovesTheCounts) {
  tqsim::Display d = displayOf("warming-up");
  ASSERT_EQ(d.driftPercent, 4.0);
  double tau = d.driftMinutes * 60e6;
  for (tqsim::Options o : {tqsim::Options{}, noisy()}) {
    CounterEngine engine(d, o);
    EXPECT_DOUBLE_EQ(engine.drift(0), 1.0);
    EXPECT_NEAR(engine.drift(tau), 1.0 + 0.04 * (1 - std::exp(-1.0)), 1e-12);
    double rate = tqsim::channelRates(d.xyz)[7] - tqsim::channelModel().darkRate[7];
    ChannelCount early = engine.count(7, 0, 1e6);
    ChannelCount late = engine.count(7, 10 * tau, 10 * tau + 1e6);
    EXPECT_NEAR(late.pulses - early.pulses, 0.04 * rate, 6 * std::sqrt(2 * rate) + 2);
  }
}

// The display changes at the simulator's clock: counts after the change follow the new light.
TEST(ChangingDisplayTest, SetDisplayTakesEffectFromNow) {
  tqsim::Display d = displayOf("steady-white");
  CounterEngine engine(d, {});
  ChannelCount before = engine.count(3, 0, 1e6);
  tqsim::Display dimmer = d;
  dimmer.xyz = {d.xyz.x / 2, d.xyz.y / 2, d.xyz.z / 2};
  engine.show(dimmer, 1e6);
  ChannelCount after = engine.count(3, 1e6, 2e6);
  auto full = tqsim::channelRates(d.xyz), half = tqsim::channelRates(dimmer.xyz);
  EXPECT_NEAR(before.pulses, full[3], 1.0);
  EXPECT_NEAR(after.pulses, half[3], 1.0);

  // Through the simulator: a refreshed display found where a steady one was.
  tqsim::Simulator sim(d);
  EXPECT_EQ(tqsim::runControlCommand(sim, "refresh 75"), "ok");
  EXPECT_EQ(sim.display().waveform, tqsim::Waveform::kModulated);
  EXPECT_EQ(sim.display().refreshHz, 75.0);
}

// Each control command changes what it names, and nothing when it is refused.
TEST(ControlTest, CommandsChangeTheDisplayOrAreRefused) {
  tqsim::Simulator sim(displayOf("steady-white"));
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"xyz 1 2 3", true},       {"xyz 1,2,3", true},
      {"xyz 1 2", false},        {"xyz 1 0 3", false},
      {"xyz 1 2 nan", false},    {"xyz 1 2 3 4", false},
      {"refresh 59.94", true},   {"refresh steady", true},
      {"refresh 5", false},      {"refresh fast", false},
      {"pwm 240 0.3", true},     {"pwm 240 1.5", false},
      {"pwm 240 0", false},      {"preset ntsc-grey", true},
      {"preset none", false},    {"noise on", true},
      {"noise maybe", false},    {"", false},
      {"dance", false},          {"xyz 1e16 1e16 1e16", false},
      {"xyz 1 100001 1", false}, {"xyz 100000 100000 100000", true},
  };
  for (const Case& c : cases) {
    tqsim::Display before = sim.display();
    std::string answer = tqsim::runControlCommand(sim, c.line);
    if (c.ok) {
      EXPECT_EQ(answer, "ok") << c.line;
    } else {
      EXPECT_EQ(answer.rfind("error: ", 0), 0u) << c.line << ": " << answer;
      EXPECT_EQ(sim.display().xyz.y, before.xyz.y) << c.line;
      EXPECT_EQ(sim.display().waveform, before.waveform) << c.line;
    }
  }
  tqsim::runControlCommand(sim, "xyz 9.5 10 10.9");
  EXPECT_EQ(sim.display().xyz.y, 10.0);
  tqsim::runControlCommand(sim, "pwm 1000 0.25");
  EXPECT_EQ(sim.display().waveform, tqsim::Waveform::kPwm);
  EXPECT_EQ(sim.display().pwmHz, 1000.0);
  EXPECT_EQ(sim.display().pwmDuty, 0.25);
  EXPECT_TRUE(sim.noisy());
}

// A session of millions of requests keeps a bounded log of the latest ones.
TEST(RequestLogTest, KeepsTheLatestRequestsOnly) {
  tqsim::Simulator sim(displayOf("steady-white"));
  tqsim::Request status;
  status.deviceToHost = true;
  status.code = tqsim::CMD_GET_STATUS;
  status.replyLength = 1;
  tqsim::Request reset;
  reset.code = tqsim::CMD_RESET;
  for (size_t i = 0; i < 3 * tqsim::Simulator::kRequestLogLimit; ++i) sim.execute(status);
  sim.execute(reset);
  const std::vector<uint8_t>& log = sim.requestLog();
  EXPECT_LE(log.size(), tqsim::Simulator::kRequestLogLimit);
  EXPECT_GE(log.size(), tqsim::Simulator::kRequestLogLimit / 2);
  EXPECT_EQ(log.back(), tqsim::CMD_RESET);
  EXPECT_EQ(log[log.size() - 2], tqsim::CMD_GET_STATUS);
  sim.clearRequestLog();
  EXPECT_TRUE(sim.requestLog().empty());
}

}  // namespace
