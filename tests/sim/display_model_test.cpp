// Displays that show RGB: the models against arithmetic of their own, a panel's settling, an
// OLED's dimming, the control commands, and readings of the library that match the models.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "api/instrument_state.h"
#include "model.h"
#include "tqsense/tqsense.h"
#include "tqsim/control.h"
#include "tqsim/simulator.h"

namespace {

using tqsim::Patch;
using tqsim::Tristimulus;

const tqsim::Display& model(const char* name) {
  const tqsim::Display* d = tqsim::findDisplayModel(name);
  EXPECT_NE(d, nullptr) << name;
  return d ? *d : tqsim::displayModels().front();
}

Patch patch(double r, double g, double b, double window = 100.0, double background = 0.0) {
  Patch p;
  p.rgb = {r, g, b};
  p.windowPercent = window;
  p.background = background;
  return p;
}

Tristimulus light(const char* name, const Patch& p) {
  return tqsim::displayLight(*model(name).model, p);
}

double chromaticityX(const Tristimulus& t) {
  return t.x / (t.x + t.y + t.z);
}
double chromaticityY(const Tristimulus& t) {
  return t.y / (t.x + t.y + t.z);
}

Tristimulus minus(const Tristimulus& a, const Tristimulus& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// The sRGB display against the published numbers: its matrix for the primaries at x, y (0.64,
// 0.33), (0.30, 0.60), (0.15, 0.06) and white (0.3127, 0.3290), and the linear values of the sRGB
// curve, for 100 cd/m^2 of white.
TEST(DisplayModelTest, SrgbGivesItsPrimariesAndGreys) {
  const double matrix[3][3] = {{0.4123908, 0.3575843, 0.1804808},
                               {0.2126390, 0.7151687, 0.0721923},
                               {0.0193308, 0.1191948, 0.9505322}};
  struct Case {
    double r, g, b;
    double linearR, linearG, linearB;
  } cases[] = {
      {255, 0, 0, 1, 0, 0},
      {0, 255, 0, 0, 1, 0},
      {0, 0, 255, 0, 0, 1},
      {255, 255, 255, 1, 1, 1},
      {128, 128, 128, 0.2158605, 0.2158605, 0.2158605},
      {64, 64, 64, 0.0512695, 0.0512695, 0.0512695},
      {10, 10, 10, 0.0030353, 0.0030353, 0.0030353},  // on the curve's linear segment
      {0, 0, 0, 0, 0, 0},
      {255, 128, 0, 1, 0.2158605, 0},
  };
  for (const Case& c : cases) {
    Tristimulus t = light("srgb", patch(c.r, c.g, c.b));
    double linear[3] = {c.linearR, c.linearG, c.linearB};
    double expected[3] = {0, 0, 0};
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) expected[row] += 100.0 * matrix[row][col] * linear[col];
    }
    std::string what = std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
    EXPECT_NEAR(t.x, expected[0], 2e-5 * 100.0 + 1e-6) << what;
    EXPECT_NEAR(t.y, expected[1], 2e-5 * 100.0 + 1e-6) << what;
    EXPECT_NEAR(t.z, expected[2], 2e-5 * 100.0 + 1e-6) << what;
  }
}

// Every model: black at its black level, white at its white point and peak (undimmed in a small
// window), each primary (less the black under it) at its chromaticity, and greys at the white's
// chromaticity where the three channels respond alike.
TEST(DisplayModelTest, EveryModelKeepsItsPrimariesWhiteAndBlack) {
  for (const tqsim::Display& d : tqsim::displayModels()) {
    ASSERT_TRUE(d.model.has_value()) << d.name;
    EXPECT_EQ(tqsim::findPreset(d.name), nullptr) << d.name << " is a preset's name too";
    const tqsim::DisplayModel& m = *d.model;
    const double window = m.dimmingLoad < 1.0 ? 1.0 : 100.0;
    Tristimulus black = tqsim::displayLight(m, patch(0, 0, 0, window));
    EXPECT_NEAR(black.y, m.blackLuminance, 1e-9) << d.name;
    const tqsim::Chromaticity primaries[3] = {m.red, m.green, m.blue};
    for (int c = 0; c < 3; ++c) {
      Patch p = patch(0, 0, 0, window);
      p.rgb[c] = 255;
      Tristimulus lit = minus(tqsim::displayLight(m, p), black);
      if (m.gain[c] != 1.0) continue;  // its channel is not fully driven
      EXPECT_NEAR(chromaticityX(lit), primaries[c].x, 1e-9) << d.name << " channel " << c;
      EXPECT_NEAR(chromaticityY(lit), primaries[c].y, 1e-9) << d.name << " channel " << c;
    }
    if (m.gain != std::array<double, 3>{{1, 1, 1}}) continue;
    for (double level : {255.0, 180.0, 40.0}) {
      Tristimulus grey = tqsim::displayLight(m, patch(level, level, level, window));
      EXPECT_NEAR(chromaticityX(grey), m.white.x, 1e-9) << d.name << " " << level;
      EXPECT_NEAR(chromaticityY(grey), m.white.y, 1e-9) << d.name << " " << level;
    }
    EXPECT_NEAR(tqsim::displayLight(m, patch(255, 255, 255, window)).y, m.peakLuminance, 1e-9)
        << d.name;
  }
}

// The tone responses at the middle of the range, each from its own formula: a power, the BT.1886
// curve of a display with black 0.25 and peak 250, and a table interpolated between its steps.
TEST(DisplayModelTest, ToneResponsesFollowTheirCurves) {
  auto greyY = [](tqsim::DisplayModel m, double level) {
    return tqsim::displayLight(m, patch(level, level, level)).y;
  };
  tqsim::DisplayModel m;
  m.peakLuminance = 250.0;
  m.blackLuminance = 0.25;
  double v = 100.0 / 255.0;
  m.tone = {{{tqsim::ToneCurve::kPower, 2.4, {}},
             {tqsim::ToneCurve::kPower, 2.4, {}},
             {tqsim::ToneCurve::kPower, 2.4, {}}}};
  EXPECT_NEAR(greyY(m, 100), 0.25 + 249.75 * std::pow(v, 2.4), 1e-9);
  for (auto& t : m.tone) t = {tqsim::ToneCurve::kBt1886, 2.4, {}};
  // L = a (V + b)^2.4 with a = (250^(1/2.4) - 0.25^(1/2.4))^2.4, b = 0.25^(1/2.4) / (...).
  double root = std::pow(250.0, 1 / 2.4) - std::pow(0.25, 1 / 2.4);
  double a = std::pow(root, 2.4), b = std::pow(0.25, 1 / 2.4) / root;
  EXPECT_NEAR(greyY(m, 100), a * std::pow(v + b, 2.4), 1e-9);
  EXPECT_NEAR(greyY(m, 0), 0.25, 1e-9);
  EXPECT_NEAR(greyY(m, 255), 250.0, 1e-9);
  for (auto& t : m.tone) t = {tqsim::ToneCurve::kTable, 0, {0.0, 0.1, 0.5, 1.0}};
  // 0.6 of the way from 0.1 to 0.5 at a level of (1 + 0.6) / 3.
  EXPECT_NEAR(greyY(m, 255.0 * 1.6 / 3.0), 0.25 + 249.75 * 0.34, 1e-9);
}

// Gain on the drive level, clipped; a non-additive display's primaries add up to more than its
// white; a video card's curve acts as the level it maps to.
TEST(DisplayModelTest, GainNonAdditivityAndVideoCurves) {
  const tqsim::DisplayModel& off = *model("miscalibrated").model;
  Tristimulus green =
      minus(tqsim::displayLight(off, patch(0, 255, 0)), tqsim::displayLight(off, patch(0, 0, 0)));
  tqsim::DisplayModel even = off;
  even.gain = {1, 1, 1};
  Tristimulus fullGreen =
      minus(tqsim::displayLight(even, patch(0, 255, 0)), tqsim::displayLight(even, patch(0, 0, 0)));
  EXPECT_NEAR(green.y, fullGreen.y * std::pow(0.92, 2.4), 1e-9);
  even.gain = {1.5, 1, 1};  // red clips at two thirds of its range
  EXPECT_NEAR(tqsim::displayLight(even, patch(170, 0, 0)).y,
              tqsim::displayLight(even, patch(255, 0, 0)).y, 1e-9);
  even.offset = {0.1, 0, 0};
  EXPECT_GT(tqsim::displayLight(even, patch(0, 0, 0)).y, off.blackLuminance);

  const tqsim::DisplayModel& wide = *model("wide-gamut-lcd").model;
  Tristimulus black = tqsim::displayLight(wide, patch(0, 0, 0));
  Tristimulus sum{};
  for (int c = 0; c < 3; ++c) {
    Patch p = patch(0, 0, 0);
    p.rgb[c] = 255;
    Tristimulus lit = minus(tqsim::displayLight(wide, p), black);
    sum = {sum.x + lit.x, sum.y + lit.y, sum.z + lit.z};
  }
  Tristimulus white = minus(tqsim::displayLight(wide, patch(255, 255, 255)), black);
  EXPECT_NEAR(sum.y * (1 - wide.nonAdditivity), white.y, 1e-9);
  EXPECT_NEAR(sum.x * (1 - wide.nonAdditivity), white.x, 1e-9);

  tqsim::DisplayModel curved = *model("srgb").model;
  curved.videoCurves = {{{0.0, 0.5}, {0.0, 0.5}, {0.0, 1.0}}};
  Tristimulus through = tqsim::displayLight(curved, patch(255, 255, 200));
  Tristimulus direct = light("srgb", patch(127.5, 127.5, 200));
  EXPECT_NEAR(through.x, direct.x, 1e-9);
  EXPECT_NEAR(through.y, direct.y, 1e-9);
  EXPECT_NEAR(through.z, direct.z, 1e-9);
}

// The OLED dims all its light once more than a fifth of the screen is lit: white in windows of
// 1 to 100 % on black, and a small window on a bright background. A grey of share s of the
// channels' light gives 500 s (1 - 0.005 s) / (1 - 0.005) cd/m^2 undimmed (its non-additivity).
TEST(DisplayModelTest, OledDimsWithTheLitArea) {
  auto grey = [](double level) {
    double s = std::pow(level / 255.0, 2.2);
    return 500.0 * s * (1 - 0.005 * s) / (1 - 0.005);
  };
  struct Case {
    double window, background, load;
  } cases[] = {
      {1, 0, 0.01},   {10, 0, 0.10},
      {18, 0, 0.18},  {20, 0, 0.20},
      {25, 0, 0.25},  {50, 0, 0.50},
      {100, 0, 1.0},  {100, 255, 1.0},
      {10, 255, 1.0}, {10, 128, 0.1 + 0.9 * grey(128) / 500.0},
  };
  for (const Case& c : cases) {
    double factor = c.load <= 0.2 ? 1.0 : std::pow(0.2 / c.load, 0.7);
    Tristimulus t = light("oled", patch(255, 255, 255, c.window, c.background));
    EXPECT_NEAR(t.y, 500.0 * factor, 1e-6) << c.window << " % on " << c.background;
  }
  // A dim patch in a full field loads the panel little: no dimming.
  EXPECT_NEAR(light("oled", patch(80, 80, 80)).y, grey(80), 1e-6);
  EXPECT_LT(grey(80) / 500.0, 0.2);
}

// The uneven screen's falloff at the centre of a window, against its formula: a window's place
// matters there and nowhere else, and not at all for a window that fills the screen.
TEST(DisplayModelTest, UnevenDimsAndWarmsTowardsItsEdges) {
  auto placed = [](double window, double x, double y) {
    Patch p = patch(255, 255, 255, window);
    p.at = {x, y};
    return p;
  };
  Tristimulus centre = light("uneven", placed(100.0 / 9, 0.5, 0.5));
  EXPECT_NEAR(centre.y, 120.0, 1e-9);
  struct Case {
    double window, x, y;
  } cases[] = {{100.0 / 9, 0, 0}, {100.0 / 9, 1, 0},    {100.0 / 9, 0.5, 1}, {4, 1, 1},
               {4, 0.25, 0.75},   {100.0 / 25, 0, 0.5}, {100, 0, 0}};
  for (const Case& c : cases) {
    double side = std::sqrt(c.window / 100.0);
    double u = (2 * c.x - 1) * (1 - side), v = (2 * c.y - 1) * (1 - side);
    double r2 = (u * u + v * v) / 2;
    double scale = 1 - 0.3 * r2 + 0.045 * u - 0.03 * v;
    Tristimulus t = light("uneven", placed(c.window, c.x, c.y));
    std::string what =
        std::to_string(c.window) + " % at " + std::to_string(c.x) + "," + std::to_string(c.y);
    EXPECT_NEAR(t.y, 120.0 * scale, 1e-9) << what;
    EXPECT_NEAR(t.x, centre.x * scale, 1e-9) << what;
    EXPECT_NEAR(t.z, centre.z * scale * (1 - 0.15 * r2), 1e-9) << what;
    for (const char* even : {"srgb", "wide-gamut-lcd", "oled"}) {
      Tristimulus same = light(even, patch(255, 255, 255, c.window));
      Tristimulus there = light(even, placed(c.window, c.x, c.y));
      EXPECT_EQ(same.x, there.x) << even << " " << what;
      EXPECT_EQ(same.y, there.y) << even << " " << what;
      EXPECT_EQ(same.z, there.z) << even << " " << what;
    }
  }
  // The corner cell of a 3x3 grid: about 12 % darker.
  EXPECT_LT(light("uneven", placed(100.0 / 9, 0, 1)).y, 0.85 * 120.0);
}

// The waveform weighted by a decaying exponential, against a fine numerical integral, on steady,
// impulse and PWM light, across frames and within one.
TEST(SettlingTest, WeightedIntegralOfEveryWaveform) {
  tqsim::Display steady, impulse, pwm;
  impulse.waveform = tqsim::Waveform::kModulated;
  impulse.refreshHz = 60.0;
  impulse.decayMicros = 1500.0;
  pwm.waveform = tqsim::Waveform::kPwm;
  pwm.pwmHz = 240.0;
  pwm.pwmDuty = 0.3;
  struct Case {
    tqsim::Display display;
    double t0, tau, t;
  } cases[] = {
      {steady, 1000, 60000, 250000}, {impulse, 12345, 60000, 250000}, {impulse, 12345, 5000, 13000},
      {impulse, 100, 200, 40000},    {pwm, 2000, 60000, 250000},      {pwm, 1000, 6000, 2500},
  };
  for (const Case& c : cases) {
    tqsim::detail::LightWaveform w(c.display);
    const int steps = 2000000;
    double h = (c.t - c.t0) / steps, sum = 0;
    for (int i = 0; i < steps; ++i) {
      double s = c.t0 + (i + 0.5) * h;
      sum += w.at(s) * std::exp(-(s - c.t0) / c.tau) * h;
    }
    EXPECT_NEAR(w.weighted(c.t0, c.tau, c.t), sum, 2e-4 * sum + 1e-3)
        << static_cast<int>(c.display.waveform) << " " << c.t0 << " " << c.tau << " " << c.t;
  }
}

// A panel with a response time settles exponentially on each new patch, from the light it gave at
// the change: an exact converter's counts over windows after the change against the integral of
// rate(t) = new + (old - new) exp(-(t - t0) / tau).
TEST(SettlingTest, CountsFollowTheExponentialApproach) {
  tqsim::Display d = model("slow-panel");
  d.patch = patch(255, 255, 255);
  d.xyz = tqsim::displayLight(*d.model, d.patch);
  tqsim::detail::CounterEngine engine(d, {});
  const double tau = d.responseMicros, t0 = 2e6;
  tqsim::Display dark = d;
  dark.patch = patch(20, 20, 20);
  dark.xyz = tqsim::displayLight(*d.model, dark.patch);
  engine.show(dark, t0, true);
  const int c = 3;
  double dark3 = tqsim::channelModel().darkRate[c];
  double from = tqsim::channelRates(d.xyz)[c] - dark3,
         to = tqsim::channelRates(dark.xyz)[c] - dark3;
  struct Window {
    double a, b;
  } windows[] = {
      {t0, t0 + tau / 2}, {t0 + tau, t0 + 3 * tau}, {t0 + 20 * tau, t0 + 20 * tau + 1e6}};
  for (const Window& w : windows) {
    auto settled = [&](double t) { return -tau * std::exp(-(t - t0) / tau); };
    double expected =
        ((dark3 + to) * (w.b - w.a) + (from - to) * (settled(w.b) - settled(w.a))) * 1e-6;
    EXPECT_NEAR(engine.count(c, w.a, w.b).pulses, expected, 1.0) << w.a - t0;
  }
  EXPECT_NEAR(engine.xyzAt(t0 + tau).y, dark.xyz.y + (d.xyz.y - dark.xyz.y) * std::exp(-1.0), 1e-9);
  // A second change half-way settles from where the light was then.
  engine.show(d, t0 + 21 * tau + tau / 2, true);
  EXPECT_NEAR(engine.xyzAt(t0 + 21 * tau + tau / 2).y, dark.xyz.y, 1e-6);
}

void resetLibrary() {
  TQ_Shutdown();
  tqsense::state = tqsense::InstrumentState{};
}

// A started instrument over the in-process callbacks, its refresh rate measured (steady light
// reports none and takes 60 Hz).
std::unique_ptr<tqsim::Simulator> started(const std::string& name) {
  resetLibrary();
  tqsim::Options exact;
  exact.noise = tqsim::Noise::kOff;
  auto sim = tqsim::Simulator::create(name, exact);
  EXPECT_NE(sim, nullptr) << name;
  DeviceInfo info{};
  EXPECT_EQ(TQ_StartupComm(&info, sim->serialCallbacks()), 1) << name;
  float rate = 0;
  TQ_GetRefreshRate(&rate);
  return sim;
}

Tristimulus reading(uint16_t frames = 100) {
  float x = 0, y = 0, z = 0;
  EXPECT_EQ(TQ_GetXYZ(frames, &x, &y, &z), 1);
  return {x, y, z};
}

// Within 0.1 % and 0.001 cd/m^2: the counts' quantisation over the reading, and near black the
// dark pulses'.
void expectMatches(const Tristimulus& read, const Tristimulus& truth, const std::string& what) {
  EXPECT_NEAR(read.x, truth.x, 0.001 * truth.x + 0.001) << what;
  EXPECT_NEAR(read.y, truth.y, 0.001 * truth.y + 0.001) << what;
  EXPECT_NEAR(read.z, truth.z, 0.001 * truth.z + 0.001) << what;
}

// Through the library's own measurements, with the noise off: once settled, every model's
// reading of a patch is the model's truth for it.
TEST(DisplayReadingTest, SettledReadingsAreTheModelsTruth) {
  const Patch patches[] = {
      patch(255, 255, 255), patch(255, 0, 0),         patch(0, 255, 0),
      patch(0, 0, 255),     patch(128, 128, 128),     patch(30, 60, 200),
      patch(5, 5, 5),       patch(255, 255, 255, 10), patch(255, 255, 255, 18, 40)};
  for (const tqsim::Display& d : tqsim::displayModels()) {
    auto sim = started(d.name);
    for (const Patch& p : patches) {
      ASSERT_TRUE(sim->showPatch(p));
      sim->advanceTo(sim->clockMicros() + 20 * static_cast<uint64_t>(d.responseMicros) + 1000);
      std::string what = d.name + " " + std::to_string(p.rgb[0]) + "," + std::to_string(p.rgb[1]) +
                         "," + std::to_string(p.rgb[2]) + " in " + std::to_string(p.windowPercent);
      expectMatches(reading(), tqsim::displayLight(*d.model, p), what);
    }
  }
  resetLibrary();
}

// Settle matters: read at once after a change, the slow panel still shows much of the old patch;
// read after a settle, the new one.
TEST(DisplayReadingTest, ReadingAtOnceAfterAChangeSeesTheOldPatch) {
  auto sim = started("slow-panel");
  const tqsim::DisplayModel& m = *sim->display().model;
  double white = tqsim::displayLight(m, patch(255, 255, 255)).y;
  Tristimulus grey = tqsim::displayLight(m, patch(60, 60, 60));
  ASSERT_TRUE(sim->showPatch(patch(60, 60, 60)));
  double early = reading(3).y;  // 50 ms, within about two time constants of the change
  EXPECT_GT(early, grey.y + 0.1 * (white - grey.y));
  EXPECT_LT(early, white);
  sim->advanceTo(sim->clockMicros() + 1000000);
  expectMatches(reading(), grey, "after 1 s");
  // The instant sRGB display has no such lag.
  sim = started("srgb");
  ASSERT_TRUE(sim->showPatch(patch(60, 60, 60)));
  expectMatches(reading(3), light("srgb", patch(60, 60, 60)), "srgb at once");
  resetLibrary();
}

// The control commands of a display that shows RGB, and what each leaves when it is refused.
TEST(DisplayControlTest, DisplayAndRgbCommands) {
  tqsim::Simulator sim(*tqsim::findPreset("steady-white"));
  struct Case {
    const char* line;
    bool ok;
    double y;  // the light's Y afterwards; -1: unchanged
  } cases[] = {
      {"rgb 255 255 255", false, -1},  // a preset shows no RGB
      {"display nothing", false, -1},
      {"display srgb", true, 100.0},  // white until told otherwise
      {"rgb 255 0 0", true, 100.0 * 0.2126390},
      {"rgb 0,255,0", true, 100.0 * 0.7151687},
      {"rgb 128 128 128 10 0", true, 21.58605},
      {"rgb 256 0 0", false, -1},
      {"rgb -1 0 0", false, -1},
      {"rgb 1 2", false, -1},
      {"rgb 1 2 3 4", false, -1},
      {"rgb 1 2 3 0 0", false, -1},
      {"rgb 1 2 3 101 0", false, -1},
      {"rgb 1 2 3 50 256", false, -1},
      {"rgb red", false, -1},
      {"rgb 128 128 128 10 0 1 0", true, 21.58605},  // placed: the same on an even screen
      {"rgb 128 128 128 10 0 1.5 0", false, -1},
      {"rgb 128 128 128 10 0 1", false, -1},
      {"rgb 128 128 128 10 0 0.5 0.5", true, 21.58605},
      {"display uneven", true, 21.58605 * 1.2},  // centred: as bright as its middle
      {"rgb 128 128 128 100 0 1 1", true, 21.58605 * 1.2},
      {"rgb 255 255 255 25 0 0 0", true, 120.0 * (1 - 0.3 * 0.25 - 0.045 * 0.5 + 0.03 * 0.5)},
      {"display srgb", true, 100.0},
      {"rgb 128 128 128 10 0", true, 21.58605},
      {"display oled", true, 110.1903},  // keeps the patch shown: 128 grey in a 10 % window
      {"rgb 255 255 255", true, 500.0 * std::pow(0.2, 0.7)},
      {"refresh 75", true, -1},  // the waveform changes, the model stays
      {"rgb 0 0 0", true, 0.0},
      {"xyz 1 2 3", true, 2.0},  // light given directly: the model goes
      {"rgb 255 255 255", false, -1},
  };
  for (const Case& c : cases) {
    double before = sim.display().xyz.y;
    std::string answer = tqsim::runControlCommand(sim, c.line);
    EXPECT_EQ(answer.rfind(c.ok ? "ok" : "error: ", 0), 0u) << c.line << ": " << answer;
    EXPECT_NEAR(sim.display().xyz.y, c.y < 0 ? before : c.y, 1e-3 * std::max(1.0, before))
        << c.line;
  }
  EXPECT_EQ(sim.display().waveform, tqsim::Waveform::kModulated);
  EXPECT_EQ(sim.display().refreshHz, 75.0);
  auto created = tqsim::Simulator::create("wide-gamut-lcd");
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(created->display().model.has_value());
  EXPECT_TRUE(created->showPatch(patch(1, 2, 3)));
}

// vcgt: a video card's curves under the model, taken from the file calibrate writes.
TEST(DisplayControlTest, VcgtLoadsCurvesFromAFile) {
  tqsim::Simulator sim(*tqsim::findPreset("steady-white"));
  std::string dir = ::testing::TempDir();
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  };
  // Half of every level on red, the rest as they are.
  std::string half =
      write("half.cal", "tqsense calibration curves\n0 0 0 0\n0.5 0.25 0.5 0.5\n1 0.5 1 1\n");
  std::string wrong = write("wrong.cal", "tqsense calibration curves\n0 0 0\n");
  struct Case {
    std::string line;
    bool ok;
    double y;  // the light's Y afterwards; -1: unchanged
  } cases[] = {
      {"vcgt " + half, false, -1},  // a preset shows no RGB
      {"display srgb", true, 100.0},
      {"rgb 255 0 0", true, 100.0 * 0.2126390},
      {"vcgt " + half, true, 100.0 * 0.2126390 * 0.2140411},  // red at level 0.5: sRGB 0.2140
      {"vcgt " + wrong, false, -1},
      {"vcgt " + dir, false, -1},
      {"vcgt " + dir + "/none", false, -1},
      {"vcgt", false, -1},
      {"vcgt off", true, 100.0 * 0.2126390},
  };
  for (const Case& c : cases) {
    double before = sim.display().xyz.y;
    std::string answer = tqsim::runControlCommand(sim, c.line);
    EXPECT_EQ(answer.rfind(c.ok ? "ok" : "error: ", 0), 0u) << c.line << ": " << answer;
    EXPECT_NEAR(sim.display().xyz.y, c.y < 0 ? before : c.y, 1e-3 * std::max(1.0, before))
        << c.line;
  }
}

}  // namespace
