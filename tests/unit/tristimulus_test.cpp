// Tristimulus conversion: the pulse rate of each channel, the linear step and the correction as
// plain arithmetic, then TQ_GetXYZEx and TQ_GetXYZ over the driver link.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "link/link.h"
#include "measure/measure.h"
#include "measure/tristimulus.h"
#include "support/library_fixture.h"
#include "support/param_cases.h"

namespace {

using standin::IoCompletion;
using testing_support::caseName;
using testing_support::Cases;
using testing_support::FakeInstrument;
using testing_support::RowName;
using testing_support::operator<<;
using namespace tqsense;

// Checks how pulse readings become X, Y and Z, first by calling channelRate, linearStep and
// correctXYZ directly and then through the exports with a scripted instrument. An export call runs
// a level scan and a measurement, turns each channel's count and edge span into a rate, weights
// the rates with a calibration matrix and corrects the result if asked. Most expected floats are
// compared exactly, so the places where values are rounded are part of what is fixed here. Pulse
// totals are cumulative: a second reading in one test has to raise them to give a non-zero count.
constexpr float k2To24 = 16777216.0f;

// The count gives count x 60 / duration, the edges give (count - 1) x 1,000,000 / ticks. In the
// first row that is 1000 x 60 / 100 = 600, against 999 / 1.65 s = 605.45 by the edges. Modulated
// light uses the edges only below 1.5 pulses per frame, and 9 pulses in 0.1 s at 60 Hz are exactly
// 1.5, so that row stays with the count.
TEST(ChannelRateTest, WorkedExamples) {
  struct Case {
    const char* name;
    // ticks is the time in microseconds from the first edge to the last, so it spans count - 1
    // pulse periods.
    uint32_t count, ticks;
    // Measured in frame periods, here of a 60 Hz display.
    uint16_t duration;
    uint8_t steady;
    float rate;
  } cases[] = {
      {"10 pulses per frame: the count", 1000, 1650000, 100, 0, 600.0f},
      {"steady light: the edges", 1000, 1650000, 100, 1, 605.454529f},
      {"1.03 pulses per frame: the edges", 100, 1600000, 100, 0, 61.875f},
      {"steady, 1.03 pulses per frame", 100, 1600000, 100, 1, 61.875f},
      {"exactly 1.5 pulses per frame: the count", 10, 100000, 10, 0, 60.0f},
      {"steady, exactly 1.5", 10, 100000, 10, 1, 90.0f},
      {"no pulse", 0, 5000, 100, 0, 0.0f},
      {"steady, no pulse", 0, 5000, 100, 1, 0.0f},
      {"one pulse", 1, 12345, 100, 0, 0.6f},
      {"steady, one pulse", 1, 12345, 100, 1, 0.6f},
      {"product above 2^32", 5000000, 16666000, 1000, 1, 300011.938f},
      // The edge estimate is rounded to single precision before the rate is formed from it...
      {"rounded edge estimate", 2, 3991, 100, 1, 250.563782f},
      // ...and before it is compared: 14.99999999625 pulses round to 15.0, which is not below 1.5
      // per frame.
      {"comparison on the rounded estimate", 360001, 4000000001u, 10, 0, 2160006.0f},
      {"edge span taken as unsigned", 100, 0xFFFFFFFAu, 100, 1, 0.0230502337f},
      {"several pulses without a span: the count", 5, 0, 100, 0, 3.0f},
      {"steady, several pulses without a span: the count", 5, 0, 100, 1, 3.0f},
  };
  for (const Case& c : cases) {
    // Integer division drops the fraction, so 100 frames ask for 1,666,666 us. The 32-bit product
    // is large enough for the durations in this table, which go up to 1000.
    uint32_t asked = c.duration * 1000000u / 60;
    // Compared without tolerance, because the rows about rounding differ from their alternatives
    // by very little.
    EXPECT_EQ(channelRate(c.count, c.ticks, c.duration, asked, 60.0f, c.steady), c.rate) << c.name;
  }
}

// A measurement can ask for at most 0xFFFFFF = 16,777,215 us. At 60 Hz, 1006 frames still fit and
// give 16,777,215 x 60 / 1006 = 1,000,629.12. From 1007 frames on the time is held at the limit,
// and dividing by the requested duration would make the rate too low.
TEST(ChannelRateTest, CountIsDividedByTheTimeActuallyMeasured) {
  // 0xFFFFFF pulses at one per microsecond; ticks 0 keeps the rate on the count.
  struct Case {
    uint16_t duration;
    float refreshRate;
    uint32_t asked;  // the microseconds the measurement asked the instrument for
    float rate;
  } cases[] = {
      {1006, 60.0f, 16766666, 1000629.12f},  // inside the limit: the caller's duration
      {1007, 60.0f, 0xFFFFFF, 1000000.0f},   // 16,783,333 us, held at the limit
      {2000, 60.0f, 0xFFFFFF, 1000000.0f},   {65535, 60.0f, 0xFFFFFF, 1000000.0f},
      {1677, 100.0f, 16770000, 1000430.25f}, {1678, 100.0f, 0xFFFFFF, 1000000.0f},
      {65535, 1.0f, 0xFFFFFF, 1000000.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(channelRate(0xFFFFFF, 0, c.duration, c.asked, c.refreshRate, 0), c.rate)
        << c.duration << " at " << c.refreshRate;
  }
  // The edge-timed rate does not depend on the duration, inside the limit or beyond it.
  for (uint16_t duration : {100, 1006, 1007, 65535}) {
    // The limit is chosen before multiplying, because 65535 x 1,000,000 does not fit in 32 bits.
    uint32_t asked = duration > 1006 ? 0xFFFFFF : duration * 1000000u / 60;
    // 2001 pulses span 2000 periods in 2,000,000 us, which is 1000 per second whatever the
    // duration.
    EXPECT_NEAR(channelRate(2001, 2000000, duration, asked, 60.0f, 1), 1000.0f, 1e-3f) << duration;
  }
}

// Against a separate formulation: the edge-timed rate is (count - 1) pulses over the edge span,
// the count-based rate is the count over the measured time, and the edges win in steady light or
// when they show fewer than 1.5 pulses per frame period, decided here in exact integers.
TEST(ChannelRateTest, AgreesWithRatesFromPulsesAndTimes) {
  // A fixed seed, so that a failing case comes up again on the next run.
  std::mt19937 random(20261222);
  const uint32_t rates[] = {50, 60, 75, 100, 120, 144};
  int edgeTimed = 0, countBased = 0, limited = 0;
  for (int i = 0; i < 200000; ++i) {
    uint32_t refreshRate = rates[random() % 6];
    // Odd rounds draw short durations and even rounds the full 16-bit range, so that measurements
    // on both sides of the time limit are common.
    uint16_t duration = static_cast<uint16_t>(1 + random() % (i % 2 ? 2000 : 65535));
    // Drawn evenly over powers of two from 1 up to 2^24, so that small counts appear as often as
    // large ones.
    uint32_t count =
        static_cast<uint32_t>(std::exp2(std::uniform_real_distribution<>(0, 24)(random)));
    uint8_t steady = random() % 4 == 0;
    // Between 1/8 and 32 pulses per frame, which puts cases on both sides of the 1.5 threshold.
    double perFrame = std::exp2(std::uniform_real_distribution<>(-3, 5)(random));
    double span = (count - 1.0) * 1e6 / (perFrame * refreshRate);
    // Fewer than two pulses have no edge span, and the span has to fit in the 32-bit ticks.
    if (count < 2 || span < 1 || span > 4294967295.0) continue;
    uint32_t ticks = static_cast<uint32_t>(span);

    uint64_t edgeTerm = 2ull * (count - 1) * 1000000;  // edges' pulses per frame, times 2 R ticks
    uint64_t limitTerm = 3ull * refreshRate * ticks;   // 1.5 per frame, times 2 R ticks
    // The condition (count - 1) x 1,000,000 / (ticks x R) < 1.5, multiplied out so that no
    // division rounds it. Both sides stay far below 2^64.
    bool edges = steady || edgeTerm < limitTerm;
    if (!steady && std::fabs(double(edgeTerm) - double(limitTerm)) < 1e-5 * double(limitTerm)) {
      continue;  // too close to 1.5 for single precision to tell
    }
    // The requested time duration x 1,000,000 / R is above the limit. It is compared as a product,
    // so the cut-off is exact.
    bool held = uint64_t(duration) * 1000000 > uint64_t(0xFFFFFF) * refreshRate;
    long double expected = edges  ? (count - 1.0L) * 1000000 / ticks
                           : held ? count * 1000000.0L / 0xFFFFFF
                                  : static_cast<long double>(count) * refreshRate / duration;
    // The 64-bit product is needed here because long durations overflow 32 bits. The result is
    // then truncated to whole microseconds.
    uint32_t asked =
        held ? 0xFFFFFF : static_cast<uint32_t>(uint64_t(duration) * 1000000 / refreshRate);
    float rate =
        channelRate(count, ticks, duration, asked, static_cast<float>(refreshRate), steady);
    // A relative tolerance of about four single-precision roundings, each of which can be off by
    // up to 6e-8.
    ASSERT_NEAR(rate, expected, 2.5e-7 * expected)
        << count << " " << ticks << " " << duration << " at " << refreshRate << " steady "
        << int(steady);
    (edges ? edgeTimed : countBased)++;
    // Counts only cases in which the time limit decides the expected rate; an edge-timed rate does
    // not use the measured time.
    if (!edges && held) ++limited;
  }
  // Guards against a loop that passes because it skipped its cases: each way of forming the rate
  // must have been exercised often.
  EXPECT_GT(edgeTimed, 10000);
  EXPECT_GT(countBased, 10000);
  EXPECT_GT(limited, 1000);
}

TEST(LinearStepTest, OffsetsPlusWeightedRatesRoundedAfterEachChannel) {
  struct Case {
    const char* name;
    // Entry 0 of a row is the offset and entries 1 to 8 are the weights of channels 0 to 7. In the
    // second case row 0 gives 0.5 + 2 x 600 = 1200.5, and the 1.0 in the last place of row 1 picks
    // channel 7.
    CalibrationSet matrix;
    float rates[8];
    float xyz[3];
  } cases[] = {
      {"no weights: the offsets",
       {{1.5f}, {-2.0f}, {1e6f}},
       {600, 700, 800, 900, 1000, 1100, 1200, 1300},
       {1.5f, -2.0f, 1e6f}},
      {"weights by channel",
       {{0.5f, 2.0f}, {0, 0, 0, 0, 0, 0, 0, 0, 1.0f}, {-1.0f, 1, 1, 1, 1, 1, 1, 1, 1}},
       {600, 2, 3, 4, 5, 6, 7, 61.875f},
       {1200.5f, 61.875f, 687.875f}},
      // Eight additions of 1 to 2^24 each round back to 2^24; one rounding at the end would give
      // 2^24 + 8.
      {"single precision after each channel",
       {{k2To24, 1, 1, 1, 1, 1, 1, 1, 1}, {0}, {0}},
       {1, 1, 1, 1, 1, 1, 1, 1},
       {k2To24, 0, 0}},
  };
  for (const Case& c : cases) {
    // Filled with -1 to show that the step overwrites its output and does not add to it.
    float xyz[3] = {-1, -1, -1};
    linearStep(c.matrix, c.rates, xyz);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(xyz[r], c.xyz[r]) << c.name << " row " << r;
  }
}

TEST(CorrectionTest, NineTermsFromTheUncorrectedValues) {
  struct Case {
    const char* name;
    // The nine entries of a row weight X, Y, Z, X.Y, X.Z, Y.Z, X.X, Y.Y and Z.Z, in that order.
    // With 2, 3, 5 and all weights 1 the sum is 2 + 3 + 5 + 6 + 10 + 15 + 4 + 9 + 25 = 79.
    CalibrationSet correction;
    float in[3];
    float out[3];
  } cases[] = {
      {"identity", {{1}, {0, 1}, {0, 0, 1}}, {2, 3, 5}, {2, 3, 5}},
      {"X.X and X.Z", {{0, 0, 0, 0, 0, 0, 1}, {0, 1}, {0, 0, 0, 0, 1}}, {2, 3, 5}, {4, 3, 10}},
      {"X.Y, Y.Z, Y.Y",
       {{0, 0, 0, 1}, {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1}},
       {2, 3, 5},
       {6, 15, 9}},
      {"Z.Z and no constant term", {{0}, {0}, {0, 0, 0, 0, 0, 0, 0, 0, 1}}, {2, 3, 5}, {0, 0, 25}},
      {"every term", {{1, 1, 1, 1, 1, 1, 1, 1, 1}, {0}, {0}}, {2, 3, 5}, {79, 0, 0}},
      {"rows read the uncorrected values", {{0, 1}, {1}, {0, 0, 1}}, {2, 3, 5}, {3, 2, 5}},
      // 2^24 + 1 + 1 in double is exact; rounding after each term would stay at 2^24.
      {"rounded once", {{1, 1, 1}, {0}, {0}}, {k2To24, 1, 1}, {16777218.0f, 0, 0}},
      {"weighted", {{0.5f, 0, 0, 0, 0, 0, 0.25f}, {0}, {0}}, {3, 0, 0}, {3.75f, 0, 0}},
  };
  for (const Case& c : cases) {
    // A copy, because correctXYZ works in place. All three rows must still see the old values:
    // with X and Y exchanged, 2, 3 becomes 3, 2, whereas reading the new X would give 3, 3.
    float xyz[3] = {c.in[0], c.in[1], c.in[2]};
    correctXYZ(c.correction, xyz);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(xyz[r], c.out[r]) << c.name << " row " << r;
  }
}

// Fixture for the exports: a started library on a scripted driver instrument, with calibration
// sets that each test fills in directly.
class XYZExportTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    openStarted(fake);
    // The exports refuse to measure while this is 0. At 60 Hz, 1000 pulses in 100 frames make a
    // rate of 600.
    state.refreshRate = 60.0f;
  }

  // A level scan and a measure reply with these counts and edge spans (counter totals start at
  // 0 after the fixture's reset, so the totals are the counts).
  void queueReadings(uint8_t status, const uint32_t counts[8], const uint32_t ticks[8]) {
    // First edges at time 0, so the last-edge times passed as `ticks` are the spans themselves.
    const uint32_t first[8] = {};
    // The scan reply must be queued first, because the library scans the levels before it asks for
    // the measurement.
    fake.queueLevels(1000, 6000);
    fake.queueMeasure(status, ticks, first, counts);
  }

  // Channel 0 alone: 1000 pulses over 1,650,000 us of edges.
  void queueChannelZero(uint8_t status = 0) {
    // The remaining channels count nothing and have rate 0. Channel 0 rates 600 by its count and
    // 605.45 by its edges, so the result shows which of the two was used.
    const uint32_t counts[8] = {1000};
    const uint32_t ticks[8] = {1650000};
    queueReadings(status, counts, ticks);
  }

  static void setIdentity(CalibrationSet set) {
    // The parameter is really a pointer, so the size has to come from the type; the size of `set`
    // would be that of a pointer.
    std::memset(set, 0, sizeof(CalibrationSet));
    // As a correction, entries 0 to 2 of a row are the plain X, Y and Z terms, so each value maps
    // to itself.
    for (int r = 0; r < 3; ++r) set[r][r] = 1.0f;
  }

  FakeInstrument fake;
  // A value that no test here expects as a result, so an output that still holds -7 was not
  // written.
  float x = -7, y = -7, z = -7;
};

// `started` and `rate` go into the library state; the other inputs are passed to the call.
struct XYZCheckCase {
  const char* name;
  uint8_t started;
  float rate;
  uint16_t duration;
  int nullOutput;  // 0 none, 1 X, 2 Y, 3 Z
  uint32_t error;
};
// Rows with several faults at once fix the order of the checks: not started comes first, then the
// arguments, and last the missing refresh rate.
const XYZCheckCase kXYZCheckCases[] = {
    {"not started, null X, duration 0", 0, 0.0f, 0, 1, ERR_NOT_STARTED},
    {"null X", 1, 0.0f, 10, 1, ERR_BAD_ARGUMENT},
    {"null Y", 1, 0.0f, 10, 2, ERR_BAD_ARGUMENT},
    {"null Z", 1, 60.0f, 10, 3, ERR_BAD_ARGUMENT},
    {"duration 0", 1, 0.0f, 0, 0, ERR_BAD_ARGUMENT},
    {"no refresh rate", 1, 0.0f, 10, 0, ERR_NO_REFRESH_RATE},
};
// Each row through TQ_GetXYZEx (false) and TQ_GetXYZ (true).
using XYZCheckTest = Cases<XYZExportTest, std::tuple<XYZCheckCase, bool>>;

TEST_P(XYZCheckTest, ChecksInOrderAndSendNothingOnFailure) {
  const auto& [c, plain] = GetParam();
  state.started = c.started;
  state.refreshRate = c.rate;
  // Set beforehand, so that the 0 checked below shows that a refused call clears the flag.
  state.lastErrorIsSystem = 1;
  float* px = c.nullOutput == 1 ? nullptr : &x;
  float* py = c.nullOutput == 2 ? nullptr : &y;
  float* pz = c.nullOutput == 3 ? nullptr : &z;
  uint8_t result =
      plain ? TQ_GetXYZ(c.duration, px, py, pz) : TQ_GetXYZEx(c.duration, px, py, pz, 0);
  EXPECT_EQ(result, 0) << c.name;
  EXPECT_EQ(state.lastError, c.error) << c.name;
  EXPECT_EQ(state.lastErrorIsSystem, 0) << c.name;
  // The checks come before any traffic, so a refused call does not start a scan or a measurement.
  EXPECT_TRUE(fake.requests.empty()) << c.name;
  EXPECT_EQ(x, -7.0f);
  EXPECT_EQ(y, -7.0f);
  EXPECT_EQ(z, -7.0f);
}

INSTANTIATE_TEST_SUITE_P(, XYZCheckTest,
                         ::testing::Combine(::testing::ValuesIn(kXYZCheckCases), ::testing::Bool()),
                         [](const auto& info) {
                           bool plain = std::get<1>(info.param);
                           return caseName(plain ? "GetXYZ " : "GetXYZEx ",
                                           std::get<0>(info.param).name);
                         });

TEST_F(XYZExportTest, EightChannelsThroughMatrixAndCorrection) {
  uint32_t counts[8], ticks[8];
  for (int c = 0; c < 8; ++c) {
    // Rates run from 600 for channel 0 to 4800 for channel 7. X is therefore 600 x 36 = 21600 and
    // Y is 4800 / 2 = 2400.
    counts[c] = 1000 * (c + 1);
    ticks[c] = 1650000;  // far above 1.5 pulses per frame: every rate is the count's
  }
  queueReadings(0, counts, ticks);
  for (int c = 1; c <= 8; ++c) state.baseMatrix[0][c] = 1.0f;  // 600 x (1 + ... + 8)
  state.baseMatrix[1][8] = 0.5f;                               // half of channel 7
  state.baseMatrix[2][0] = 5.0f;
  state.baseCorrection[0][1] = 1.0f;  // X becomes Y, Y becomes X.Z, Z stays
  state.baseCorrection[1][4] = 1.0f;
  state.baseCorrection[2][2] = 1.0f;

  // Flag 0 leaves the correction out although a correction set is present.
  EXPECT_EQ(TQ_GetXYZEx(100, &x, &y, &z, 0), 1);
  EXPECT_EQ(x, 21600.0f);
  EXPECT_EQ(y, 2400.0f);
  EXPECT_EQ(z, 5.0f);

  for (int c = 0; c < 8; ++c) counts[c] *= 2;  // the totals double, so the counts stay the same
  queueReadings(0, counts, ticks);
  // TQ_GetXYZ takes no flag and applies the correction: X becomes 2400, and Y becomes 21600 x 5 =
  // 108000.
  EXPECT_EQ(TQ_GetXYZ(100, &x, &y, &z), 1);
  EXPECT_EQ(x, 2400.0f);
  EXPECT_EQ(y, 108000.0f);
  EXPECT_EQ(z, 5.0f);
  EXPECT_EQ(state.lastError, 0u);
}

struct SetChoiceCase {
  uint8_t steadyLight, secondaryDevice;
  float x;
};
// Steady light on a secondary device is handled like modulated light, both in the choice of the
// sets and in the way the rate is formed.
const SetChoiceCase kSetChoiceCases[] = {
    {0, 0, 1202.0f},      // base: 2 x (600 + 1)
    {0, 1, 1202.0f},      //
    {1, 1, 1202.0f},      // base, and the rate from the count by the 1.5 rule
    {1, 0, 615.454529f},  // steady: edge-timed 605.45453 + 10, correction 1
};
using XYZSetChoiceTest = Cases<XYZExportTest, SetChoiceCase>;

TEST_P(XYZSetChoiceTest, SteadySetsOnlyForSteadyLightOnThePrimaryDevice) {
  const SetChoiceCase& c = GetParam();
  state.steadyLight = c.steadyLight;
  state.secondaryDevice = c.secondaryDevice;
  state.baseMatrix[0][0] = 1.0f;
  state.baseMatrix[0][1] = 1.0f;
  // The offsets differ, 1 in the base matrix and 10 in the steady one, and so do the corrections.
  // The value of X alone then tells which pair of sets was used.
  state.steadyMatrix[0][0] = 10.0f;
  state.steadyMatrix[0][1] = 1.0f;
  setIdentity(state.baseCorrection);
  setIdentity(state.steadyCorrection);
  state.baseCorrection[0][0] = 2.0f;
  queueChannelZero();
  EXPECT_EQ(TQ_GetXYZ(100, &x, &y, &z), 1);
  EXPECT_EQ(x, c.x) << int(c.steadyLight) << int(c.secondaryDevice);
  EXPECT_EQ(y, 0.0f);
  EXPECT_EQ(z, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(, XYZSetChoiceTest, ::testing::ValuesIn(kSetChoiceCases),
                         [](const auto& info) {
                           return caseName(info.param.steadyLight ? "steady" : "modulated",
                                           info.param.secondaryDevice ? " secondary" : " primary");
                         });

struct CorrectionFlagCase {
  uint8_t applyCorrection;
  float x, y;
};
// Uncorrected, X is the rate 600 and Y the offset 3. The value 2 has its lowest bit clear, so a
// test of that bit or a comparison with 1 would fail here.
const CorrectionFlagCase kCorrectionFlagCases[] = {
    {0, 600.0f, 3.0f}, {1, 3.0f, 600.0f}, {2, 3.0f, 600.0f}, {255, 3.0f, 600.0f}};
using XYZCorrectionFlagTest = Cases<XYZExportTest, CorrectionFlagCase>;

TEST_P(XYZCorrectionFlagTest, AnyNonZeroFlagAppliesTheCorrection) {
  const CorrectionFlagCase& c = GetParam();
  state.baseMatrix[0][1] = 1.0f;
  state.baseMatrix[1][0] = 3.0f;
  state.baseCorrection[0][1] = 1.0f;  // swaps X and Y
  state.baseCorrection[1][0] = 1.0f;
  queueChannelZero();
  EXPECT_EQ(TQ_GetXYZEx(100, &x, &y, &z, c.applyCorrection), 1);
  EXPECT_EQ(x, c.x) << int(c.applyCorrection);
  EXPECT_EQ(y, c.y) << int(c.applyCorrection);
  EXPECT_EQ(z, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(, XYZCorrectionFlagTest, ::testing::ValuesIn(kCorrectionFlagCases),
                         [](const auto& info) {
                           return caseName("flag ", info.param.applyCorrection);
                         });

TEST_F(XYZExportTest, SteadySetsThatWereNeverLoadedGiveZero) {
  state.steadyLight = 1;
  state.secondaryDevice = 0;
  // The base sets are usable and would give X = 9, so a fall-back to them would show. With zero
  // steady sets the call succeeds and returns zeros.
  setIdentity(state.baseCorrection);
  state.baseMatrix[0][0] = 9.0f;
  queueChannelZero();
  EXPECT_EQ(TQ_GetXYZ(100, &x, &y, &z), 1);
  EXPECT_EQ(x, 0.0f);
  EXPECT_EQ(y, 0.0f);
  EXPECT_EQ(z, 0.0f);
}

TEST_F(XYZExportTest, StatusOneStillDeliversTheValues) {
  state.baseMatrix[0][1] = 1.0f;
  state.baseMatrix[2][0] = 4.0f;
  queueChannelZero(1);
  // The result is 0 as for a failure, yet the outputs are written. A caller tells the two apart by
  // the last error together with its system flag.
  EXPECT_EQ(TQ_GetXYZEx(100, &x, &y, &z, 0), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(WARN_DEVICE_STATUS_1));
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_EQ(x, 600.0f);
  EXPECT_EQ(y, 0.0f);
  EXPECT_EQ(z, 4.0f);
}

struct FailedMeasurementCase {
  const char* name;
  // Queues the replies and faults of the row on the fixture's instrument, just before the call.
  void (*script)(FakeInstrument&);
  uint32_t error;
  uint8_t isSystem;
};
const FailedMeasurementCase kFailedMeasurementCases[] = {
    {"scan reply of 3 bytes",
     [](FakeInstrument& f) {
       // Too short for a scan reply, so the call ends before it asks for a measurement.
       f.queuePacket({0, 0, 0});
     },
     ERR_BAD_REPLY, 0},
    {"status packet of 4 bytes",
     [](FakeInstrument& f) {
       f.queueLevels(1000, 6000);
       f.queuePacket({1, 0, 0, 0});
     },
     ERR_BAD_REPLY, 0},
    {"measure reply times out twice", [](FakeInstrument& f) { f.queueLevels(1000, 6000); },
     ERR_TIMEOUT, 0},
    // A host or system code that equals the status-1 warning is a failure like any other.
    {"system code 0x20002 on the measure request",
     [](FakeInstrument& f) {
       f.queueLevels(1000, 6000);
       // Control request 0 is the level scan, so index 1 is the measure request.
       f.controlFaults[1] = IoCompletion::fail(WARN_DEVICE_STATUS_1);
     },
     WARN_DEVICE_STATUS_1, 1},
    {"system code 0x20002 on a data packet",
     [](FakeInstrument& f) {
       f.queueLevels(1000, 6000);
       f.queuePacket({1, 0, 0, 0, 0, 0, 0, 0});
       // Bulk read 0 is the scan reply and read 1 the status packet, so read 2 is the first data
       // packet. The status packet before it already says 1, but without the data there are no
       // values to deliver.
       f.bulkFaults[2] = IoCompletion::fail(WARN_DEVICE_STATUS_1);
     },
     WARN_DEVICE_STATUS_1, 1},
};
using XYZFailureTest = Cases<XYZExportTest, FailedMeasurementCase>;

TEST_P(XYZFailureTest, FailedMeasurementsWriteNothing) {
  const FailedMeasurementCase& c = GetParam();
  // An offset of 1 would put 1 into X if the conversion ran in spite of the failure.
  state.baseMatrix[0][0] = 1.0f;
  c.script(fake);
  EXPECT_EQ(TQ_GetXYZEx(100, &x, &y, &z, 1), 0) << c.name;
  EXPECT_EQ(state.lastError, c.error) << c.name;
  // The flag is what separates a system code from the instrument's warning of the same value.
  EXPECT_EQ(state.lastErrorIsSystem, c.isSystem) << c.name;
  EXPECT_EQ(x, -7.0f) << c.name;
  EXPECT_EQ(y, -7.0f) << c.name;
  EXPECT_EQ(z, -7.0f) << c.name;
}

INSTANTIATE_TEST_SUITE_P(, XYZFailureTest, ::testing::ValuesIn(kFailedMeasurementCases), RowName());

// 0xFFFFFF pulses, one per microsecond, over a measurement held at 0xFFFFFF us.
struct LongMeasurementCase {
  uint8_t steadyLight;
  uint16_t duration;
  float x;
};
// 2000 frames at 60 Hz would take 33,333,333 us and are held at 0xFFFFFF, so the count gives one
// pulse per microsecond. 1006 frames fit, and the rate uses the requested duration.
const LongMeasurementCase kLongMeasurementCases[] = {
    {0, 2000, 1000000.0f}, {1, 2000, 1000000.0f}, {0, 1006, 1000629.12f}};
using XYZLongMeasurementTest = Cases<XYZExportTest, LongMeasurementCase>;

TEST_P(XYZLongMeasurementTest, LongMeasurementsAreRatedOverTheTimeMeasured) {
  const LongMeasurementCase& c = GetParam();
  state.steadyLight = c.steadyLight;
  state.baseMatrix[0][1] = 1.0f;
  // The same weight in both sets, so the result depends on the rate alone, whichever set is
  // chosen.
  state.steadyMatrix[0][1] = 1.0f;
  const uint32_t counts[8] = {0xFFFFFF};
  // One less than the count, so the edges too give exactly 1,000,000 per second.
  const uint32_t ticks[8] = {0xFFFFFE};
  queueReadings(0, counts, ticks);
  EXPECT_EQ(TQ_GetXYZEx(c.duration, &x, &y, &z, 0), 1) << c.duration;
  EXPECT_EQ(x, c.x) << c.duration;
  // Checks the time actually sent to the instrument, since the rate is right only if both use the
  // same limit.
  uint32_t micros = parameter24(fake.requestsWith(CMD_MEASURE)[0].request);
  EXPECT_EQ(micros, c.duration == 2000 ? 0xFFFFFFu : 16766666u);
}

INSTANTIATE_TEST_SUITE_P(, XYZLongMeasurementTest, ::testing::ValuesIn(kLongMeasurementCases),
                         [](const auto& info) {
                           return caseName(info.param.steadyLight ? "steady " : "modulated ",
                                           info.param.duration, " frames");
                         });

TEST_F(XYZExportTest, RateFromEdgesInSteadyLightOverTheWholeProduct) {
  state.steadyLight = 1;
  // Needed along with the steady-light flag: on a secondary device the base sets and the count
  // rule would apply.
  state.secondaryDevice = 0;
  state.steadyMatrix[0][1] = 1.0f;
  const uint32_t counts[8] = {5000000};
  const uint32_t ticks[8] = {16666000};
  queueReadings(0, counts, ticks);
  EXPECT_EQ(TQ_GetXYZEx(1000, &x, &y, &z, 0), 1);
  // 4,999,999 x 1,000,000 / 16,666,000 = 300,011.94. The product needs more than 32 bits, and the
  // count alone would give 300,000.
  EXPECT_EQ(x, 300011.938f);
}

}  // namespace
