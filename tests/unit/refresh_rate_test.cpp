// Refresh-rate detection over the driver link: the fixed detection parameters and time-outs, the
// choice between modulated and steady light, and every outcome of the period exchange.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "link/link.h"
#include "measure/measure.h"
#include "support/library_fixture.h"
#include "support/param_cases.h"

namespace {

using standin::IoCompletion;
using testing_support::caseName;
using testing_support::Cases;
using testing_support::FakeInstrument;
using testing_support::RowName;
using testing_support::operator<<;
using testing_support::SentRequest;
using namespace tqsense;

// Puts a started library on top of a scripted driver-link instrument: a test queues reply packets
// or link faults, calls the library, then compares the recorded requests, the caller's outputs and
// the shared state. A detection run sends the level scan first and the period request second, so
// index 0 of the recorded requests and of the scripted faults belongs to the scan, and index 1 to
// the first period exchange.
class RefreshRateTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // Leaves no request recorded, so the counts and indices in the tests start at the first
    // request the test itself causes.
    openStarted(fake);
  }

  // The threshold travels in the first two data bytes, most significant first: 0x07, 0xD0 gives 7
  // x 256 + 208 = 2000. The request must hold at least two data bytes, because operator[] does not
  // check its index.
  static uint16_t threshold(const SentRequest& period) {
    return static_cast<uint16_t>((period.data[0] << 8) | period.data[1]);
  }

  FakeInstrument fake;
};

TEST_F(RefreshRateTest, SendsTheParametersOfTheDefaultRateWithTheirTimeOuts) {
  state.refreshRate = 144.0f;  // the current rate plays no part
  // A ratio of 6 counts as modulated light, and the threshold lies a fifth of the way from the
  // lowest to the highest level: 1000 + (6000 - 1000) / 5 = 2000.
  fake.queueLevels(1000, 6000);
  fake.queuePeriod(0, 2000000);
  float rate = 0.0f;
  ASSERT_EQ(TQ_GetRefreshRate(&rate), 1);

  ASSERT_EQ(fake.requests.size(), 2u);
  const SentRequest& scan = fake.requests[0];
  EXPECT_EQ(scan.code(), CMD_SCAN_LEVELS);
  EXPECT_EQ(parameter24(scan.request), 166666u);  // ten default frame periods
  EXPECT_TRUE(scan.data.empty());

  const SentRequest& period = fake.requests[1];
  EXPECT_EQ(period.code(), CMD_MEASURE_PERIOD);
  EXPECT_EQ(period.request.direction, kHostToDevice);
  EXPECT_EQ(period.request.requestType, kVendorRequest);
  EXPECT_EQ(period.request.recipient, 0);
  EXPECT_EQ(period.request.reservedBits, 0);
  // Two hundred default frame periods, 200 / 60 s in microseconds: twice what 100 periods take at
  // 60 Hz. The windows in the data come from the same frame period of 16,666 microseconds, a third
  // of it (5555) and two and a half times it (41,666).
  EXPECT_EQ(parameter24(period.request), 3333333u);
  // threshold 2000, periodCount 100, shortWindow 5555, longWindow 32767 (41,666 before the
  // limit), each most significant byte first
  EXPECT_EQ(period.data, (std::vector<uint8_t>{0x07, 0xD0, 0x00, 0x64, 0x15, 0xB3, 0x7F, 0xFF}));

  // scan request, scan reply (166,666 x 256 / 1000 + 5000), period request, period reply
  // (3,333,333 x 256 / 1000 + 5000)
  EXPECT_EQ(waits(), (std::vector<uint32_t>{5000, 47666, 5000, 858333}));
}

struct PeriodTotalCase {
  uint32_t periodTotal;
  float rate;
};
// The rate is 100 x 1,000,000 / periodTotal, so 2,000,000 microseconds give 50 Hz. The totals 1
// and 0xFFFFFF are the ends of the non-zero 24-bit range, and 1,666,666 and 1,666,667 lie on
// either side of 60 Hz, which no whole total hits exactly.
const PeriodTotalCase kPeriodTotalCases[] = {
    {2000000, 50.0f},  {1666667, 59.9999886f}, {0xFFFFFF, 5.96046495f},
    {1000000, 100.0f}, {1, 100000000.0f},      {1666666, 60.0000229f},
};
using RefreshRateByPeriodTotalTest = Cases<RefreshRateTest, PeriodTotalCase>;

TEST_P(RefreshRateByPeriodTotalTest, RateIsOneHundredPeriodsOverTheirTotalTime) {
  const PeriodTotalCase& c = GetParam();
  fake.queueLevels(1000, 5000);
  fake.queuePeriod(0, c.periodTotal);
  float rate = 0.0f;
  EXPECT_EQ(TQ_GetRefreshRate(&rate), 1) << c.periodTotal;
  // Compared for exact equality, so a change in the order of the arithmetic or in its rounding to
  // float can fail here even if the rate still looks right.
  EXPECT_EQ(rate, c.rate) << c.periodTotal;
  EXPECT_EQ(state.refreshRate, c.rate) << c.periodTotal;
  EXPECT_EQ(state.lastError, 0u);
  EXPECT_EQ(state.steadyLight, 0);
}

INSTANTIATE_TEST_SUITE_P(, RefreshRateByPeriodTotalTest, ::testing::ValuesIn(kPeriodTotalCases),
                         [](const auto& info) {
                           return caseName("total ", info.param.periodTotal);
                         });

struct LevelsCase {
  uint16_t minLevel, maxLevel;
  uint8_t steady;
  uint16_t threshold;
};
// Light is modulated when minLevel is not 0 and maxLevel / minLevel, in whole numbers, reaches 5.
// The rows sit on that edge: 4999 / 1000 is 4 and steady, 5000 / 1000 is 5 and modulated. With
// 13107 the threshold is 13107 + 52428 / 5 = 23592, while 13108 x 5 already exceeds 65535, so no
// 16-bit maxLevel reaches the ratio. Steady light sends threshold 0.
const LevelsCase kLevelsCases[] = {
    {1000, 4999, 1, 0},        // ratio 4
    {1000, 5000, 0, 1800},     // ratio 5
    {0, 0, 1, 0},              // no light at all
    {0, 65535, 1, 0},          // minLevel 0 whatever maxLevel
    {1, 5, 0, 1},              // 1 + 4 / 5
    {1, 4, 1, 0},              // ratio 4
    {13107, 65535, 0, 23592},  // ratio 5
    {13108, 65535, 1, 0},      // ratio 4
    {5000, 1000, 1, 0},        // highest below lowest
};
using RefreshRateByLevelsTest = Cases<RefreshRateTest, LevelsCase>;

TEST_P(RefreshRateByLevelsTest, LevelsDecideBetweenModulatedAndSteadyLight) {
  const LevelsCase& c = GetParam();
  // Starting from the opposite value shows that the call writes the flag in both directions
  // instead of leaving a value that happened to be right.
  state.steadyLight = c.steady ? 0 : 1;  // each call sets it anew
  fake.queueLevels(c.minLevel, c.maxLevel);
  fake.queuePeriod(0, 2000000);
  float rate = 0.0f;
  uint8_t result = TQ_GetRefreshRate(&rate);
  EXPECT_EQ(state.steadyLight, c.steady) << c.minLevel << " " << c.maxLevel;
  std::vector<SentRequest> periods = fake.requestsWith(CMD_MEASURE_PERIOD);
  ASSERT_EQ(periods.size(), 1u) << "the period is timed in steady light too";
  EXPECT_EQ(threshold(periods[0]), c.threshold) << c.minLevel << " " << c.maxLevel;
  EXPECT_EQ(result, c.steady ? 0 : 1);
  EXPECT_EQ(state.lastError, c.steady ? static_cast<uint32_t>(WARN_NO_REFRESH) : 0u);
  // In steady light the caller gets the default 60 Hz together with the warning, although the
  // period exchange succeeded; the 50 Hz it measured goes to the library's state, as the next line
  // checks.
  EXPECT_EQ(rate, c.steady ? 60.0f : 50.0f);
  EXPECT_EQ(state.refreshRate, 50.0f);
}

INSTANTIATE_TEST_SUITE_P(, RefreshRateByLevelsTest, ::testing::ValuesIn(kLevelsCases),
                         [](const auto& info) {
                           return caseName("levels ", info.param.minLevel, " to ",
                                           info.param.maxLevel);
                         });

// Everything the period exchange can end with, on modulated (1000..6000) and steady (0..6000)
// light. The library starts with refreshRate 42 and the caller's float holds 7.
struct PeriodOutcomeCase {
  const char* name;
  bool steady;
  // A plain function pointer, so the lambdas in the table cannot capture anything and must reach
  // the instrument through their argument.
  void (*script)(FakeInstrument&);
  uint8_t result;
  uint32_t error;
  uint8_t isSystem;
  float refreshRate, rate;
  // Counts the period requests actually sent: 2 means that the request went out again after its
  // reply timed out.
  size_t periodRequests;
};
// The state's rate follows the period exchange alone: a success stores the measured rate, status 1
// or 2 stores 60, and a failure leaves the 42 from before. The light then decides what the caller
// sees: in steady light the result is 0 with WARN_NO_REFRESH and a rate of 60 whatever the
// exchange did, while in modulated light a failure leaves the caller's 7 untouched.
const PeriodOutcomeCase kPeriodOutcomeCases[] = {
    {"success", false, [](FakeInstrument& f) { f.queuePeriod(0, 2000000); }, 1, 0, 0, 50.0f, 50.0f,
     1},
    {"status 3 is a success", false, [](FakeInstrument& f) { f.queuePeriod(3, 2000000); }, 1, 0, 0,
     50.0f, 50.0f, 1},
    {"status 1", false, [](FakeInstrument& f) { f.queuePeriod(1, 2000000); }, 0,
     WARN_DEVICE_STATUS_1, 0, 60.0f, 60.0f, 1},
    {"status 2", false, [](FakeInstrument& f) { f.queuePeriod(2, 2000000); }, 0,
     WARN_DEVICE_STATUS_2, 0, 60.0f, 60.0f, 1},
    {"status 2 with no period total", false, [](FakeInstrument& f) { f.queuePeriod(2, 0); }, 0,
     WARN_DEVICE_STATUS_2, 0, 60.0f, 60.0f, 1},
    {"no period total", false, [](FakeInstrument& f) { f.queuePeriod(0, 0); }, 0, ERR_BAD_REPLY, 0,
     42.0f, 7.0f, 1},
    {"reply of 4 bytes", false,
     [](FakeInstrument& f) {
       // Status 0 and 0x1E8480 = 2,000,000 would decode to 50 Hz, so it is the packet's length
       // alone that makes this a bad reply.
       f.queuePacket({0, 0x1E, 0x84, 0x80});
     },
     0, ERR_BAD_REPLY, 0, 42.0f, 7.0f, 1},
    {"reply times out twice", false, [](FakeInstrument&) {}, 0, ERR_TIMEOUT, 0, 42.0f, 7.0f, 2},
    {"reply times out once", false,
     [](FakeInstrument& f) {
       // Bulk read 0 fetched the scan reply, so the period reply starts at read 1. With reads 1
       // and 2 lost, the request is sent a second time, and that one receives the queued
       // 1,000,000, which is 100 Hz.
       f.bulkFaults[1] = IoCompletion::never();  // both link attempts of the first reply read
       f.bulkFaults[2] = IoCompletion::never();
       f.queuePeriod(0, 1000000);
     },
     1, 0, 0, 100.0f, 100.0f, 2},
    {"request refused", false,
     [](FakeInstrument& f) { f.controlFaults[1] = IoCompletion::fail(87); }, 0, 87, 1, 42.0f, 7.0f,
     1},
    // A host or system code in the warnings' range is still a link failure.
    {"system code equal to status 2", false,
     [](FakeInstrument& f) { f.controlFaults[1] = IoCompletion::fail(WARN_DEVICE_STATUS_2); }, 0,
     WARN_DEVICE_STATUS_2, 1, 42.0f, 7.0f, 1},

    {"steady, success", true, [](FakeInstrument& f) { f.queuePeriod(0, 2000000); }, 0,
     WARN_NO_REFRESH, 0, 50.0f, 60.0f, 1},
    {"steady, status 1", true, [](FakeInstrument& f) { f.queuePeriod(1, 2000000); }, 0,
     WARN_NO_REFRESH, 0, 60.0f, 60.0f, 1},
    {"steady, no period total", true, [](FakeInstrument& f) { f.queuePeriod(0, 0); }, 0,
     WARN_NO_REFRESH, 0, 42.0f, 60.0f, 1},
    {"steady, reply times out twice", true, [](FakeInstrument&) {}, 0, WARN_NO_REFRESH, 0, 42.0f,
     60.0f, 2},
    {"steady, system code", true,
     [](FakeInstrument& f) { f.controlFaults[1] = IoCompletion::fail(WARN_DEVICE_STATUS_1); }, 0,
     WARN_NO_REFRESH, 0, 42.0f, 60.0f, 1},
};
using RefreshRateByOutcomeTest = Cases<RefreshRateTest, PeriodOutcomeCase>;

TEST_P(RefreshRateByOutcomeTest, OutcomesOfThePeriodExchange) {
  const PeriodOutcomeCase& c = GetParam();
  state.refreshRate = 42.0f;
  // A lowest level of 0 forces steady light whatever the highest level is.
  fake.queueLevels(c.steady ? 0 : 1000, 6000);
  c.script(fake);
  float rate = 7.0f;
  EXPECT_EQ(TQ_GetRefreshRate(&rate), c.result) << c.name;
  EXPECT_EQ(state.lastError, c.error) << c.name;
  EXPECT_EQ(state.lastErrorIsSystem, c.isSystem) << c.name;
  EXPECT_EQ(state.refreshRate, c.refreshRate) << c.name;
  EXPECT_EQ(rate, c.rate) << c.name;
  EXPECT_EQ(state.steadyLight, c.steady ? 1 : 0) << c.name;
  std::vector<SentRequest> periods = fake.requestsWith(CMD_MEASURE_PERIOD);
  ASSERT_EQ(periods.size(), c.periodRequests) << c.name;
  // A repeated request must carry the same parameters as the first one.
  for (const SentRequest& p : periods) EXPECT_EQ(p.data, periods[0].data) << c.name;
}

INSTANTIATE_TEST_SUITE_P(, RefreshRateByOutcomeTest, ::testing::ValuesIn(kPeriodOutcomeCases),
                         RowName());

TEST_F(RefreshRateTest, SteadyLightRightAfterStartUpLeavesNoRateForMeasurements) {
  fake.queueLevels(0, 6000);  // the period reply never comes
  float rate = 0.0f;
  EXPECT_EQ(TQ_GetRefreshRate(&rate), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(WARN_NO_REFRESH));
  EXPECT_EQ(rate, 60.0f);
  EXPECT_EQ(state.refreshRate, 0.0f);

  // The caller was given 60 but the state still holds 0, so a synchronised measurement has no rate
  // to work with. It must be refused before anything is sent, with the outputs left as they were.
  size_t sent = fake.requests.size();
  float x = 1, y = 2, z = 3;
  EXPECT_EQ(TQ_GetXYZ(10, &x, &y, &z), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_NO_REFRESH_RATE));
  EXPECT_EQ(fake.requests.size(), sent);
  EXPECT_EQ(x, 1.0f);
}

struct FailureCase {
  const char* name;
  uint8_t started;
  bool nullRate;
  void (*script)(FakeInstrument&);
  uint32_t error;
  uint8_t isSystem;
  size_t requests;
};
// The rows also fix the order of the checks: a null pointer on a library that is not started
// reports ERR_NOT_STARTED, not ERR_BAD_ARGUMENT. A scan that times out is sent twice, whereas a
// short reply or a refused request ends the call after one.
const FailureCase kFailureCases[] = {
    {"not started", 0, false, [](FakeInstrument&) {}, ERR_NOT_STARTED, 0, 0},
    {"not started, null", 0, true, [](FakeInstrument&) {}, ERR_NOT_STARTED, 0, 0},
    {"null", 1, true, [](FakeInstrument&) {}, ERR_BAD_ARGUMENT, 0, 0},
    {"scan reply of 2 bytes", 1, false,
     [](FakeInstrument& f) {
       f.queuePacket({0, 0});
     },
     ERR_BAD_REPLY, 0, 1},
    {"scan times out twice", 1, false, [](FakeInstrument&) {}, ERR_TIMEOUT, 0, 2},
    {"scan request fails", 1, false,
     [](FakeInstrument& f) { f.controlFaults[0] = IoCompletion::fail(31); }, 31, 1, 1},
};
using RefreshRateFailureTest = Cases<RefreshRateTest, FailureCase>;

TEST_P(RefreshRateFailureTest, FailedChecksAndLevelScanChangeNothing) {
  const FailureCase& c = GetParam();
  state.started = c.started;
  state.refreshRate = 42.0f;
  state.steadyLight = 1;
  // Set beforehand so that failures found by the library itself are seen to clear the flag; the
  // refused request, with system code 31, must leave it at 1.
  state.lastErrorIsSystem = 1;
  c.script(fake);
  float rate = 7.0f;
  EXPECT_EQ(TQ_GetRefreshRate(c.nullRate ? nullptr : &rate), 0) << c.name;
  EXPECT_EQ(state.lastError, c.error) << c.name;
  EXPECT_EQ(state.lastErrorIsSystem, c.isSystem) << c.name;
  EXPECT_EQ(state.refreshRate, 42.0f) << c.name;
  EXPECT_EQ(state.steadyLight, 1) << c.name;
  EXPECT_EQ(rate, 7.0f) << c.name;
  EXPECT_EQ(fake.requests.size(), c.requests) << c.name;
  EXPECT_TRUE(fake.requestsWith(CMD_MEASURE_PERIOD).empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(, RefreshRateFailureTest, ::testing::ValuesIn(kFailureCases), RowName());

struct PeriodStatusCase {
  uint8_t status, result;
  uint32_t error;
};
// Of these, 1 and 2 are warnings; another status such as 9 counts as success.
const PeriodStatusCase kPeriodStatusCases[] = {
    {0, 1, 0}, {1, 0, WARN_DEVICE_STATUS_1}, {2, 0, WARN_DEVICE_STATUS_2}, {9, 1, 0}};
using MeasurePeriodStatusTest = Cases<RefreshRateTest, PeriodStatusCase>;

TEST_P(MeasurePeriodStatusTest, MeasurePeriodWritesItsOutputsAlsoWithAWarning) {
  const PeriodStatusCase& c = GetParam();
  fake.queuePeriod(c.status, 0xABCDEF);
  uint32_t periodTotal = 0;
  uint8_t status = 0xEE;
  // The fourth value travels in the request's 24-bit parameter and the other four in the data
  // stage, so 0x4321 directly follows 0x9ABC there. The bytes differ from one another so that a
  // swapped field or byte order shows up.
  EXPECT_EQ(measurePeriod({0x1234, 0x5678, 0x9ABC, 0x0FEDCB, 0x4321}, &periodTotal, &status),
            c.result);
  EXPECT_EQ(state.lastError, c.error);
  EXPECT_EQ(periodTotal, 0xABCDEFu);
  EXPECT_EQ(status, c.status);
  ASSERT_EQ(fake.requests.size(), 1u) << "a warning is not retried";
  EXPECT_EQ(parameter24(fake.requests[0].request), 0x0FEDCBu);
  EXPECT_EQ(fake.requests[0].data,
            (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x43, 0x21}));
  // 1,043,915 x 256 / 1000 + 5000
  EXPECT_EQ(waits(), (std::vector<uint32_t>{5000, 272242}));
}

INSTANTIATE_TEST_SUITE_P(, MeasurePeriodStatusTest, ::testing::ValuesIn(kPeriodStatusCases),
                         [](const auto& info) { return caseName("status ", info.param.status); });

// An empty packet is neither a reply nor an error: the reply is read a second time without sending
// the request again, hence two bulk reads for one request.
TEST_F(RefreshRateTest, MeasurePeriodReadsAgainAfterEmptyPackets) {
  fake.queuePacket({});
  fake.queuePeriod(0, 1234);
  uint32_t periodTotal = 0;
  uint8_t status = 0xEE;
  EXPECT_EQ(measurePeriod({0, 100, 5555, 3333333, 32767}, &periodTotal, &status), 1);
  EXPECT_EQ(periodTotal, 1234u);
  EXPECT_EQ(fake.bulkReads, 2);
  EXPECT_EQ(fake.requests.size(), 1u);
}

}  // namespace
