// The edge times a noisy converter stamps: given its count n over a window of steady light, the
// pulses fall uniformly, so the first edge comes on average T / (n + 1) into the window of length
// T, the last T n / (n + 1), and their span T (n - 1) / (n + 1); one pulse is both edges.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "model.h"
#include "tqsim/simulator.h"

namespace {

using namespace tqsim::detail;

struct Moments {
  double sum = 0.0, squares = 0.0;
  int n = 0;
  void add(double v) {
    sum += v;
    squares += v * v;
    ++n;
  }
  double mean() const { return sum / n; }
  double standardError() const {
    double m = mean();
    return std::sqrt((squares / n - m * m) / n);
  }
};

TEST(EdgeTimeTest, EdgesOfNPulsesAreThoseOfNUniformTimes) {
  const tqsim::Display* d = tqsim::findPreset("steady-white");
  ASSERT_NE(d, nullptr);
  tqsim::Options options;
  options.noise = tqsim::Noise::kOn;
  options.seed = 11;
  CounterEngine engine(*d, options);
  const int channel = 3;
  // About three pulses a window: few enough that the draws' exponents show.
  const double window = 3e6 / tqsim::channelRates(d->xyz)[channel];
  Moments first, last, span;
  int single = 0;
  for (int i = 0; i < 20000; ++i) {
    double a = 1e6 + i * window;
    ChannelCount k = engine.count(channel, a, a + window);
    if (k.pulses == 0) continue;
    ASSERT_LE(k.firstEdge, k.lastEdge);
    ASSERT_LE(k.lastEdge, window);
    if (k.pulses == 1) {
      EXPECT_EQ(k.firstEdge, k.lastEdge);
      ++single;
      continue;
    }
    double n = k.pulses;
    // Each window's departure from its expectation given n, in window lengths.
    first.add(k.firstEdge / window - 1.0 / (n + 1.0));
    last.add(k.lastEdge / window - n / (n + 1.0));
    span.add((k.lastEdge - k.firstEdge) / window - (n - 1.0) / (n + 1.0));
  }
  EXPECT_GT(single, 1000);
  EXPECT_GT(span.n, 10000);
  EXPECT_NEAR(first.mean(), 0.0, 5 * first.standardError());
  EXPECT_NEAR(last.mean(), 0.0, 5 * last.standardError());
  EXPECT_NEAR(span.mean(), 0.0, 5 * span.standardError());
}

}  // namespace
