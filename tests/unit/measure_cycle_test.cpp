// The measurement cycle over the driver link: parameters and time-outs of the level scan and the
// measure exchange, decoding and bookkeeping of the counters, the read and retry rules, and the
// raw-reading exports.
#include <gtest/gtest.h>

#include <cstring>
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
using testing_support::Packet;
using testing_support::RowName;
using testing_support::operator<<;
using testing_support::SentRequest;
using namespace tqsense;

// Stands in wherever a reply needs counter groups that do not matter to the test; with both edge
// groups zero, every tick difference comes out as 0.
const uint32_t kZeros[8] = {};

// Every test gets a new fixture object, so the fake's queues and the two output arrays start empty
// or zero. The tests call the measuring functions directly on a library that is already marked
// started, without a start-up exchange in the request list.
class MeasureTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    openStarted(fake);
  }

  // Queues a full ten-packet reply in which only the pulse totals vary. On a fresh state the
  // previous totals are 0, so the counts equal the totals given here.
  void queueTotals(uint8_t status, const uint32_t totals[8]) {
    fake.queueMeasure(status, kZeros, kZeros, totals);
  }

  // The bytes are never delivered, because the completion stays pending until the caller cancels
  // it. One such packet uses up one link attempt of a read, so a read that is to time out for good
  // needs two of them.
  void queueStalledPacket() {
    fake.packets.push_back(Packet{{1, 2, 3, 4, 5, 6, 7, 8}, IoCompletion::never()});
  }

  FakeInstrument fake;
  uint32_t counts[8] = {};
  uint32_t ticks[8] = {};
};

// The threshold is the minimum plus a fifth of the signed difference. For 100 and 50 that is 100 +
// (-50 / 5) = 90, so the difference must not be taken as unsigned. For 4 and 0 the fifth is -0.8,
// which truncates to 0 and leaves 4; rounding down would give 3.
TEST(TriggerThresholdTest, LiesOneFifthUpTruncatingTowardZero) {
  struct Case {
    uint16_t minLevel, maxLevel, threshold;
  } cases[] = {
      {1000, 6000, 2000}, {100, 50, 90}, {0, 65535, 13107}, {65535, 0, 52428},
      {7, 7, 7},          {0, 4, 0},     {4, 0, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(triggerThreshold(c.minLevel, c.maxLevel), c.threshold)
        << c.minLevel << " " << c.maxLevel;
  }
}

// Walks one synchronised measurement from end to end: the level scan goes first because its two
// levels yield the threshold that the measure request carries in its data stage.
TEST_F(MeasureTest, SynchronisedMeasurementAtSixtyHertz) {
  state.refreshRate = 60.0f;
  fake.queueLevels(1000, 6000);
  queueTotals(0, kZeros);
  ASSERT_EQ(measureChannels(100, counts, ticks, 0), 1);

  ASSERT_EQ(fake.requests.size(), 2u);
  const ControlRequest& scan = fake.requests[0].request;
  EXPECT_EQ(scan.request, CMD_SCAN_LEVELS);
  EXPECT_EQ(scan.direction, kHostToDevice);
  EXPECT_EQ(scan.requestType, kVendorRequest);
  // The scan runs for a tenth of the frames plus one: 100 / 10 + 1 = 11 frames, which at 60 Hz
  // last 183,333.3 microseconds, truncated.
  EXPECT_EQ(parameter24(scan), 183333u);
  EXPECT_TRUE(fake.requests[0].data.empty());

  const SentRequest& measure = fake.requests[1];
  EXPECT_EQ(measure.code(), CMD_MEASURE);
  EXPECT_EQ(measure.request.direction, kHostToDevice);
  // 100 frames at 60 Hz are 1,666,666.6 microseconds; the fraction is dropped, not rounded up.
  EXPECT_EQ(parameter24(measure.request), 1666666u);
  // threshold 2000, shortWindow 5555, longWindow 32767, most significant byte first
  EXPECT_EQ(measure.data, (std::vector<uint8_t>{0, 0x07, 0xD0, 0, 0x15, 0xB3, 0x7F, 0xFF}));

  // scan request, scan reply (183,333 x 256 / 1000 + 5000), measure request, status packet
  // (32 + 5000 + 426,666), nine data packets
  std::vector<uint32_t> expected = {5000, 51933, 5000, 431698};
  // The three counter groups hold 3 x 8 values of 3 bytes, 72 bytes in all, hence nine packets of
  // 8. They follow the status packet without further measuring, so each gets the plain 5,000 ms.
  expected.insert(expected.end(), 9, 5000);
  EXPECT_EQ(waits(), expected);
}

// In free-running mode the duration is already in microseconds and goes out unchanged. No refresh
// rate is needed, and measureChannels leaves the rate at 0; putting in a default is the work of
// TQ_GetReadings.
TEST_F(MeasureTest, FreeRunningMeasurementSendsNoScanAndAZeroDataStage) {
  queueTotals(0, kZeros);
  ASSERT_EQ(measureChannels(500, counts, ticks, 1), 1);
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].code(), CMD_MEASURE);
  EXPECT_EQ(parameter24(fake.requests[0].request), 500u);
  EXPECT_EQ(fake.requests[0].data, std::vector<uint8_t>(8, 0));
  ASSERT_GE(waits().size(), 2u);
  // Wait 0 belongs to the request and wait 1 to the status packet: 500 x 256 / 1000 = 128 ms on
  // top of 5,000. The 32 ms seen in the synchronised test is absent here, where the windows are
  // zero.
  EXPECT_EQ(waits()[1], 5128u);
  EXPECT_EQ(state.refreshRate, 0.0f);
}

// `duration` counts frames in a synchronised row and microseconds in a free-running one. The
// windows are the last two 16-bit fields of the measure request's data stage, zero when free
// running.
struct LimitCase {
  float rate;
  uint32_t duration;
  uint8_t freeRunning;
  uint32_t scanWindow;  // 0: no scan
  uint32_t durationMicros;
  uint16_t shortWindow, longWindow;
};
// Rows sit on both sides of each limit. At 60 Hz, 1006 frames last 16,766,666 microseconds and fit
// in 24 bits, while 1007 would need 16,783,333 and stop at 0xFFFFFF. The scan gets there at 10060
// frames, being 1007 frames long itself. The long window is 2,500,000 / rate: 32,467 at 77 Hz, but
// 32,894 at 76 Hz, which is cut to 32,767.
const LimitCase kLimitCases[] = {
    {60.0f, 1006, 0, 1683333, 16766666, 5555, 32767},
    {60.0f, 1007, 0, 1683333, 0xFFFFFF, 5555, 32767},
    {60.0f, 10059, 0, 16766666, 0xFFFFFF, 5555, 32767},
    {60.0f, 10060, 0, 0xFFFFFF, 0xFFFFFF, 5555, 32767},
    {60.0f, 0xFFFFFFFF, 0, 0xFFFFFF, 0xFFFFFF, 5555, 32767},
    {100.0f, 1, 0, 10000, 10000, 3333, 25000},
    {76.0f, 1, 0, 13157, 13157, 4385, 32767},
    {77.0f, 1, 0, 12987, 12987, 4329, 32467},
    // 333,333.3 / rate truncates to 5554 here; a third of the frame period would give 5555.
    {60.005997f, 1, 0, 16665, 16665, 5554, 32767},
    {1.0f, 1, 0, 1000000, 1000000, 32767, 32767},
    {60.0f, 0xFFFFFF, 1, 0, 0xFFFFFF, 0, 0},
    {60.0f, 0x1000000, 1, 0, 0xFFFFFF, 0, 0},
    {60.0f, 0xFFFFFFFF, 1, 0, 0xFFFFFF, 0, 0},
};
using MeasureLimitTest = Cases<MeasureTest, LimitCase>;

TEST_P(MeasureLimitTest, DurationsAndWindowsStopAtTheirLimits) {
  const LimitCase& c = GetParam();
  state.refreshRate = c.rate;
  // Only a synchronised row may queue levels. In a free-running one nothing would read them as
  // levels, and the measure exchange would take them for its status packet.
  if (c.scanWindow != 0) fake.queueLevels(0, 0);
  queueTotals(0, kZeros);
  ASSERT_EQ(measureChannels(c.duration, counts, ticks, c.freeRunning), 1) << c.duration;
  std::vector<SentRequest> scans = fake.requestsWith(CMD_SCAN_LEVELS);
  ASSERT_EQ(scans.size(), c.scanWindow != 0 ? 1u : 0u);
  if (c.scanWindow != 0) {
    EXPECT_EQ(parameter24(scans[0].request), c.scanWindow) << c.duration;
  }
  std::vector<SentRequest> measures = fake.requestsWith(CMD_MEASURE);
  ASSERT_EQ(measures.size(), 1u);
  EXPECT_EQ(parameter24(measures[0].request), c.durationMicros) << c.rate << " " << c.duration;
  const std::vector<uint8_t>& d = measures[0].data;
  // Both windows travel most significant byte first, the opposite of the counters in the reply.
  EXPECT_EQ((d[4] << 8) | d[5], c.shortWindow) << c.rate;
  EXPECT_EQ((d[6] << 8) | d[7], c.longWindow) << c.rate;
  // The largest status-packet time-out still fits: 32 + 5000 + 0xFFFFFF x 256 / 1000.
  if (c.durationMicros == 0xFFFFFF && c.longWindow == 32767) {
    // With a scan, the status packet is the fourth wait, after scan request, scan reply and
    // measure request. The product 0xFFFFFF x 256 is 4,294,967,040, just below 2^32, so the
    // time-out can be worked out in 32 bits without wrapping.
    EXPECT_EQ(waits()[c.scanWindow != 0 ? 3 : 1], 4299999u);
  }
}

// Test names must be unique within the suite, so rate and duration both go into them, for example
// 60Hz_1006_frames. Free-running rows leave out the rate, which plays no part there.
INSTANTIATE_TEST_SUITE_P(, MeasureLimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) {
                           const LimitCase& c = info.param;
                           if (c.freeRunning) return caseName("free running ", c.duration, "us");
                           return caseName(c.rate, "Hz ", c.duration, " frames");
                         });

// Writes the reply bytes by hand instead of through queueMeasure, so that an error shared by the
// fake's encoder and the library's decoder cannot hide. Exchanging nibbles turns 0x21 0x43 0x05
// into 0x12 0x34 0x50, and the first byte is the least significant.
TEST_F(MeasureTest, DecodesCountersWithTheirNibblesExchanged) {
  // Channel 0 of each group gets the bytes 0x21 0x43 0x05, which read 0x503412.
  std::vector<uint8_t> block(72, 0);
  for (int group = 0; group < 3; ++group) {
    block[24 * group + 0] = 0x21;
    block[24 * group + 1] = 0x43;
    block[24 * group + 2] = 0x05;
  }
  block[3 * 7 + 48] = 0xFF;      // channel 7 total: 0x0000FF
  block[3 * 7 + 24 + 2] = 0x10;  // channel 7 first edge: 0x010000
  fake.queuePacket({0, 0, 0, 0, 0, 0, 0, 0});
  // Cuts the block into packets without regard to value borders: channel 2 of the first group has
  // bytes 6 and 7 in one packet and byte 8 in the next, so values can only be decoded across
  // packets.
  for (size_t i = 0; i < 72; i += 8) {
    fake.queuePacket(std::vector<uint8_t>(block.begin() + i, block.begin() + i + 8));
  }
  ASSERT_EQ(measureChannels(500, counts, ticks, 1), 1);
  EXPECT_EQ(state.lastEdgeTime[0], 0x503412u);
  EXPECT_EQ(state.firstEdgeTime[0], 0x503412u);
  EXPECT_EQ(state.pulseTotal[0], 0x503412u);
  EXPECT_EQ(state.pulseTotal[7], 0xFFu);
  EXPECT_EQ(state.firstEdgeTime[7], 0x010000u);
  EXPECT_EQ(counts[0], 0x503412u);
  EXPECT_EQ(ticks[0], 0u);
  // The last edge is 0 and the first edge 0x010000; the difference is taken in plain 32-bit
  // unsigned arithmetic and wraps.
  EXPECT_EQ(ticks[7], 0u - 0x010000u);
}

// The totals are 24-bit counters that run on between measurements, so a count is (total -
// previous) modulo 2^24: from 0xFFFFF0 to 0x000010 is 0x20. A total that went down by one
// therefore reads as 0xFFFFFF. Each case occupies one channel of a single measurement, so there
// must be exactly eight.
TEST_F(MeasureTest, CountsAreTheIncreaseOfTheRunningTotalsAcrossTheWrap) {
  struct Case {
    uint32_t previous, total, count;
  } cases[] = {
      {0xFFFFF0, 0x000010, 0x20}, {500, 500, 0},    {0, 0xFFFFFF, 0xFFFFFF},
      {0xFFFFFF, 0, 1},           {100, 250, 150},  {1, 0, 0xFFFFFF},
      {0, 0x123456, 0x123456},    {7, 6, 0xFFFFFF},
  };
  uint32_t previous[8], totals[8], last[8], first[8];
  for (int c = 0; c < 8; ++c) {
    previous[c] = cases[c].previous;
    totals[c] = cases[c].total;
    first[c] = 10 * c;
    // These give ticks of 4 - 3 x c: 4, 1, then negative from channel 2 on, so that both signs of
    // the edge difference are covered.
    last[c] = 7 * c + 4;
  }
  std::memcpy(state.previousPulseTotal, previous, sizeof previous);
  fake.queueMeasure(0, last, first, totals);
  ASSERT_EQ(measureChannels(500, counts, ticks, 1), 1);
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(counts[c], cases[c].count) << c;
    EXPECT_EQ(ticks[c], last[c] - first[c]) << c;  // no wrap correction
    EXPECT_EQ(state.previousPulseTotal[c], totals[c]) << c;
    EXPECT_EQ(state.pulseTotal[c], totals[c]) << c;
  }
  EXPECT_EQ(ticks[2], 0xFFFFFFFEu);  // last edge 18 before first edge 20
}

// `result` is what sendMeasure returns. Only status 1 turns it to 0; 2 and 0xFF count as success.
struct MeasureStatusCase {
  uint8_t status, result;
  uint32_t error;
};
const MeasureStatusCase kMeasureStatusCases[] = {
    {0, 1, 0}, {1, 0, WARN_DEVICE_STATUS_1}, {2, 1, 0}, {0xFF, 1, 0}};
using MeasureStatusTest = Cases<MeasureTest, MeasureStatusCase>;

// A result of 0 does not mean that nothing was written: with status 1 the counts and the previous
// totals are updated just as on success. The warning is no reason to send the exchange again,
// hence the single request.
TEST_P(MeasureStatusTest, StatusOneDeliversTheReadingsWithAWarningAndStatusTwoSucceeds) {
  const MeasureStatusCase& c = GetParam();
  const uint32_t totals[8] = {11, 12, 13, 14, 15, 16, 17, 18};
  queueTotals(c.status, totals);
  uint8_t status = 0;
  EXPECT_EQ(sendMeasure({0, 0, 0, 500}, counts, ticks, &status), c.result);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(state.lastError, c.error);
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(counts[7], 18u);
  EXPECT_EQ(state.previousPulseTotal[7], 18u);
}

INSTANTIATE_TEST_SUITE_P(, MeasureStatusTest, ::testing::ValuesIn(kMeasureStatusCases),
                         [](const auto& info) { return caseName("status ", info.param.status); });

// A time-out in the middle of a reply drops what has arrived and repeats the whole request with
// the same parameters. The count of 60 is 160 - 100, so the previous total must survive the
// abandoned attempt.
TEST_F(MeasureTest, TimedOutDataPacketSendsTheWholeExchangeAgain) {
  state.pulseTotal[0] = state.previousPulseTotal[0] = 100;
  // First attempt: status and two data packets, then a packet that never comes (both link
  // attempts of that read). Second attempt: a full reply.
  fake.queuePacket({0, 0, 0, 0, 0, 0, 0, 0});
  fake.queuePacket({0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
  fake.queuePacket({0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11});
  queueStalledPacket();
  queueStalledPacket();
  const uint32_t totals[8] = {160, 0, 0, 0, 0, 0, 0, 0};
  queueTotals(0, totals);
  ASSERT_EQ(measureChannels(500, counts, ticks, 1), 1);
  ASSERT_EQ(fake.requests.size(), 2u);
  EXPECT_EQ(fake.requests[1].code(), CMD_MEASURE);
  EXPECT_EQ(fake.requests[1].data, fake.requests[0].data);
  EXPECT_EQ(fake.requests[1].request.value, fake.requests[0].request.value);
  EXPECT_EQ(counts[0], 60u);
  // Had the two packets of 0x11 bytes been stored as they came, this would be 0x111111.
  EXPECT_EQ(state.lastEdgeTime[0], 0u);  // nothing of the abandoned reply was kept
}

// `script` queues the packets and faults before the measurement starts. `isSystem` tells whether
// `error` is a code from the system or one of the library's own.
struct FailedExchangeCase {
  const char* name;
  void (*script)(FakeInstrument&);
  uint32_t error;
  uint8_t isSystem;
  size_t measureRequests;  // as the driver saw them, the link's own attempts included
};
// Two layers repeat things, for different reasons. The link issues a refused request once more and
// reports the second refusal, hence 22 and not 31. The exchange is sent again only after a
// time-out, so two requests appear there too. Malformed replies and requests or reads that
// complete with an error end the measurement at once.
const FailedExchangeCase kFailedExchangeCases[] = {
    {"status packet of 4 bytes",
     [](FakeInstrument& f) {
       f.queuePacket({0, 0, 0, 0});
     },
     ERR_BAD_REPLY, 0, 1},
    {"data packet of 7 bytes",
     [](FakeInstrument& f) {
       f.queuePacket({0, 0, 0, 0, 0, 0, 0, 0});
       f.queuePacket({1, 2, 3, 4, 5, 6, 7});
     },
     ERR_BAD_REPLY, 0, 1},
    {"every packet times out", [](FakeInstrument&) {}, ERR_TIMEOUT, 0, 2},
    {"request refused twice",
     [](FakeInstrument& f) {
       f.controlFaults[0] = IoCompletion::refuse(31);
       f.controlFaults[1] = IoCompletion::refuse(22);
     },
     22, 1, 2},
    {"request completes with a failure",
     [](FakeInstrument& f) { f.controlFaults[0] = IoCompletion::fail(1167); }, 1167, 1, 1},
    {"status packet read fails",
     [](FakeInstrument& f) { f.bulkFaults[0] = IoCompletion::fail(995); }, 995, 1, 1},
};
using MeasureFailureTest = Cases<MeasureTest, FailedExchangeCase>;

// The state and the outputs are filled with recognisable values first, so that even a partial
// write shows. Keeping the previous totals matters most: a changed one would falsify the next
// measurement's counts.
TEST_P(MeasureFailureTest, FailedExchangesLeaveArraysAndOutputsAsTheyWere) {
  const FailedExchangeCase& c = GetParam();
  for (int i = 0; i < 8; ++i) {
    state.pulseTotal[i] = state.previousPulseTotal[i] = 40 + i;
    state.lastEdgeTime[i] = 30;
    state.firstEdgeTime[i] = 20;
    counts[i] = 0xC0C0;
    ticks[i] = 0x7171;
  }
  c.script(fake);
  EXPECT_EQ(measureChannels(500, counts, ticks, 1), 0) << c.name;
  EXPECT_EQ(state.lastError, c.error) << c.name;
  EXPECT_EQ(state.lastErrorIsSystem, c.isSystem) << c.name;
  EXPECT_EQ(fake.requestsWith(CMD_MEASURE).size(), c.measureRequests) << c.name;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(state.pulseTotal[i], 40u + i) << c.name;
    EXPECT_EQ(state.previousPulseTotal[i], 40u + i) << c.name;
    EXPECT_EQ(state.lastEdgeTime[i], 30u) << c.name;
    EXPECT_EQ(state.firstEdgeTime[i], 20u) << c.name;
    EXPECT_EQ(counts[i], 0xC0C0u) << c.name;
    EXPECT_EQ(ticks[i], 0x7171u) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(, MeasureFailureTest, ::testing::ValuesIn(kFailedExchangeCases),
                         RowName());

// A packet without data is neither a bad reply nor a reason to resend: the same read is made
// again, three times in all here, each with the scan reply's time-out.
TEST_F(MeasureTest, EmptyPacketsAreReadAgain) {
  state.refreshRate = 60.0f;
  fake.queuePacket({});
  fake.queuePacket({});
  fake.queueLevels(1000, 6000);
  uint16_t minLevel = 0, maxLevel = 0;
  ASSERT_EQ(scanLevels(183333, &minLevel, &maxLevel), 1);
  EXPECT_EQ(minLevel, 1000);
  EXPECT_EQ(maxLevel, 6000);
  EXPECT_EQ(fake.bulkReads, 3);
  EXPECT_EQ(waits(), (std::vector<uint32_t>{5000, 51933, 51933, 51933}));
}

// The status packet may take 5,128 ms; empty packets arrive once a second.
TEST_F(MeasureTest, EmptyPacketsStopOnceThePacketTimeOutHasPassed) {
  for (int i = 0; i < 6; ++i) {
    fake.packets.push_back(Packet{{}, IoCompletion::later(0, 1000)});
  }
  queueTotals(0, kZeros);
  ASSERT_EQ(measureChannels(500, counts, ticks, 1), 1);
  // After five empty packets 5,000 ms have passed, less than 5,128, so a sixth read starts. It
  // runs its full second instead of being cut off at 128 ms, and only then is the limit checked.
  EXPECT_EQ(standin::clockMs(), 6000u);
  ASSERT_EQ(fake.requests.size(), 2u);  // the sixth empty read ended the first attempt
  // Six empty reads in the first attempt, then the status packet and nine data packets in the
  // second.
  EXPECT_EQ(fake.bulkReads, 6 + 10);
}

// Empty packets whose waits add up to the scan reply's 5,000 ms, or 1 ms less, before the levels
// arrive: the read gives up once the packet's time-out has passed in all, not a packet later.
TEST_F(MeasureTest, EmptyPacketsEndingOnThePacketTimeOutEndTheRead) {
  struct Case {
    uint32_t lastEmptyMs;
    size_t scans;
  } cases[] = {{999, 1}, {1000, 2}};
  for (const Case& c : cases) {
    // Puts the clock back to 0 for each case, which also drops the device and its handle, so the
    // fake has to be opened again. The fake's own records are not touched by the reset and are
    // cleared by hand.
    standin::reset();
    openStarted(fake);
    fake.requests.clear();
    fake.bulkReads = 0;
    for (uint32_t delay : {1000u, 1000u, 1000u, 1000u, c.lastEmptyMs}) {
      fake.packets.push_back(Packet{{}, IoCompletion::later(0, delay)});
    }
    fake.queueLevels(10, 20);
    uint16_t minLevel = 0, maxLevel = 0;
    EXPECT_EQ(scanLevels(0, &minLevel, &maxLevel), 1) << c.lastEmptyMs;
    EXPECT_EQ(fake.requestsWith(CMD_SCAN_LEVELS).size(), c.scans) << c.lastEmptyMs;
    EXPECT_EQ(fake.bulkReads, 6) << c.lastEmptyMs;
    EXPECT_EQ(minLevel, 10) << c.lastEmptyMs;
  }
}

// Twelve empty packets are six for each of the two attempts. No third attempt follows, and the
// result is the library's own time-out code, not a system error.
TEST_F(MeasureTest, EmptyPacketsPastTheTimeOutOfBothAttemptsAreATimeOut) {
  for (int i = 0; i < 12; ++i) {
    fake.packets.push_back(Packet{{}, IoCompletion::later(0, 1000)});
  }
  EXPECT_EQ(measureChannels(500, counts, ticks, 1), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_TIMEOUT));
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_EQ(fake.requests.size(), 2u);
  EXPECT_EQ(fake.bulkReads, 12);
}

struct LevelScanCase {
  const char* name;
  void (*script)(FakeInstrument&);
  uint8_t result;
  uint32_t error;
  size_t scans;
};
// Both bulk faults in the first row hit the same read, since the link tries a timed-out read
// twice; the levels are then met by the third bulk read, which belongs to the second scan.
const LevelScanCase kLevelScanCases[] = {
    // The reply never comes the first time: the scan is sent again and answered, and the
    // second exchange's link operations clear the time-out.
    {"answered the second time",
     [](FakeInstrument& f) {
       f.bulkFaults[0] = IoCompletion::never();
       f.bulkFaults[1] = IoCompletion::never();
       f.queueLevels(10, 20);
     },
     1, 0, 2},
    {"never answered", [](FakeInstrument&) {}, 0, ERR_TIMEOUT, 2},
    {"reply of 3 bytes",
     [](FakeInstrument& f) {
       f.queuePacket({1, 2, 3});
     },
     0, ERR_BAD_REPLY, 1},
    {"request fails", [](FakeInstrument& f) { f.controlFaults[0] = IoCompletion::fail(87); }, 0, 87,
     1},
};
using LevelScanTest = Cases<MeasureTest, LevelScanCase>;

TEST_P(LevelScanTest, LevelScanRetriesOnlyAfterATimeOut) {
  const LevelScanCase& c = GetParam();
  c.script(fake);
  uint16_t minLevel = 0xAAAA, maxLevel = 0xBBBB;
  EXPECT_EQ(scanLevels(1000, &minLevel, &maxLevel), c.result);
  EXPECT_EQ(state.lastError, c.error);
  EXPECT_EQ(fake.requestsWith(CMD_SCAN_LEVELS).size(), c.scans);
  // The outputs are written only on success; otherwise the caller's values stay.
  EXPECT_EQ(minLevel, c.result == 1 ? 10 : 0xAAAA);
  EXPECT_EQ(maxLevel, c.result == 1 ? 20 : 0xBBBB);
}

INSTANTIATE_TEST_SUITE_P(, LevelScanTest, ::testing::ValuesIn(kLevelScanCases), RowName());

TEST_F(MeasureTest, FailedLevelScanSendsNoMeasurement) {
  state.refreshRate = 60.0f;
  // Four bytes would be enough for two 16-bit levels, yet the reply is still rejected as too
  // short.
  fake.queuePacket({1, 2, 3, 4});
  EXPECT_EQ(measureChannels(100, counts, ticks, 0), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_BAD_REPLY));
  EXPECT_TRUE(fake.requestsWith(CMD_MEASURE).empty());
}

// Library codes and system codes share one number range in lastError, so the retry rule must look
// at lastErrorIsSystem as well. A system failure that happens to carry the number of ERR_TIMEOUT
// is final.
TEST_F(MeasureTest, SystemCodeThatEqualsTheTimeOutCodeIsNotRetried) {
  fake.controlFaults[0] = IoCompletion::fail(ERR_TIMEOUT);
  uint8_t status = 0;
  EXPECT_EQ(sendMeasure({0, 0, 0, 500}, counts, ticks, &status), 0);
  EXPECT_EQ(state.lastErrorIsSystem, 1);
  EXPECT_EQ(fake.requests.size(), 1u);
}

class ReadingsExportTest : public MeasureTest {};

struct ReadingsCheckCase {
  const char* name;
  uint8_t started;
  float rate;
  uint32_t duration;
  bool nullCounts, nullTicks;
  uint8_t freeRunning;
  uint32_t error;
};
// The rows break several rules at once to fix the order of the checks: started first, then the
// arguments, then the refresh rate. The null and duration 0 rows also have no rate, and still
// report the bad argument.
const ReadingsCheckCase kReadingsCheckCases[] = {
    {"not started, with a rate, duration 0 and no arrays", 0, 60.0f, 0, true, true, 0,
     ERR_NOT_STARTED},
    {"not started, free running", 0, 0.0f, 5, false, false, 1, ERR_NOT_STARTED},
    {"null counts, free running", 1, 0.0f, 5, true, false, 1, ERR_BAD_ARGUMENT},
    {"null ticks", 1, 0.0f, 5, false, true, 0, ERR_BAD_ARGUMENT},
    {"duration 0", 1, 0.0f, 0, false, false, 0, ERR_BAD_ARGUMENT},
    {"no refresh rate", 1, 0.0f, 5, false, false, 0, ERR_NO_REFRESH_RATE},
};
using ReadingsCheckTest = Cases<ReadingsExportTest, ReadingsCheckCase>;

TEST_P(ReadingsCheckTest, GetReadingsChecksInOrderAndTouchesNothingOnFailure) {
  const ReadingsCheckCase& c = GetParam();
  state.started = c.started;
  state.refreshRate = c.rate;
  // Preset so that the call has to clear it; a library error must not keep the system mark of an
  // earlier failure.
  state.lastErrorIsSystem = 1;
  counts[0] = ticks[0] = 77;
  EXPECT_EQ(TQ_GetReadings(c.duration, c.nullCounts ? nullptr : counts,
                           c.nullTicks ? nullptr : ticks, c.freeRunning),
            0);
  EXPECT_EQ(state.lastError, c.error);
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  // A free-running call that fails its checks must not leave the default rate behind.
  EXPECT_EQ(state.refreshRate, c.rate);
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(counts[0], 77u);
  EXPECT_EQ(ticks[0], 77u);
}

INSTANTIATE_TEST_SUITE_P(, ReadingsCheckTest, ::testing::ValuesIn(kReadingsCheckCases), RowName());

// With no rate known, a free-running reading sets 60 Hz, which lets the synchronised call after it
// pass the rate check and turn 100 frames into 1,666,666 microseconds.
TEST_F(ReadingsExportTest, FreeRunningReadingsSetTheDefaultRefreshRate) {
  const uint32_t totals[8] = {5, 6, 7, 8, 9, 10, 11, 12};
  queueTotals(0, totals);
  EXPECT_EQ(TQ_GetReadings(500, counts, ticks, 1), 1);
  EXPECT_EQ(state.refreshRate, 60.0f);
  EXPECT_EQ(counts[3], 8u);
  EXPECT_EQ(parameter24(fake.requests[0].request), 500u);

  fake.queueLevels(0, 0);
  queueTotals(0, totals);
  EXPECT_EQ(TQ_GetReadings(100, counts, ticks, 0), 1);
  EXPECT_EQ(parameter24(fake.requestsWith(CMD_MEASURE)[1].request), 1666666u);
  // The second reply repeats the first one's totals, so nothing was counted in between.
  EXPECT_EQ(counts[3], 0u);
}

// A measured rate stays: free-running readings in between do not put 60 Hz in its place.
TEST_F(ReadingsExportTest, FreeRunningReadingsKeepAMeasuredRefreshRate) {
  const uint32_t totals[8] = {5, 6, 7, 8, 9, 10, 11, 12};
  state.refreshRate = 75.0f;
  queueTotals(0, totals);
  EXPECT_EQ(TQ_GetReadings(500, counts, ticks, 1), 1);
  EXPECT_EQ(state.refreshRate, 75.0f);

  fake.queueLevels(0, 0);
  queueTotals(0, totals);
  EXPECT_EQ(TQ_GetReadings(100, counts, ticks, 0), 1);
  // 100 frames at 75 Hz; a rate put back to 60 would give 1,666,666.
  EXPECT_EQ(parameter24(fake.requestsWith(CMD_MEASURE)[1].request), 1333333u);
}

struct RawCheckCase {
  const char* name;
  uint8_t started;
  float rate;
  uint16_t duration;
  bool nullCount;
  uint32_t error;
};
const RawCheckCase kRawCheckCases[] = {
    {"not started, duration 0 and no count", 0, 0.0f, 0, true, ERR_NOT_STARTED},
    {"null count", 1, 0.0f, 5, true, ERR_BAD_ARGUMENT},
    {"duration 0", 1, 0.0f, 0, false, ERR_BAD_ARGUMENT},
    {"no refresh rate", 1, 0.0f, 5, false, ERR_NO_REFRESH_RATE},
};
using RawCheckTest = Cases<ReadingsExportTest, RawCheckCase>;

// Same order of checks as for TQ_GetReadings, and again no request may go out before they have all
// passed.
TEST_P(RawCheckTest, GetRawUnfilteredChecksInOrder) {
  const RawCheckCase& c = GetParam();
  state.started = c.started;
  state.refreshRate = c.rate;
  uint32_t count = 77;
  EXPECT_EQ(TQ_GetRawUnfiltered(c.duration, c.nullCount ? nullptr : &count), 0);
  EXPECT_EQ(state.lastError, c.error);
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(count, 77u);
}

INSTANTIATE_TEST_SUITE_P(, RawCheckTest, ::testing::ValuesIn(kRawCheckCases), RowName());

struct RawReadingCase {
  const char* name;
  void (*script)(FakeInstrument&, const uint32_t*);
  uint8_t result;
  uint32_t error;
  uint32_t count;
};
// The count is handed out on success and for the device's own status 1 warning, though the latter
// returns 0. In the last row the same number comes from the system, for the level scan request, so
// no count exists and 77 must stay.
const RawReadingCase kRawReadingCases[] = {
    {"success",
     [](FakeInstrument& f, const uint32_t* t) {
       f.queueLevels(0, 0);
       f.queueMeasure(0, kZeros, kZeros, t);
     },
     1, 0, 4321},
    {"status 1",
     [](FakeInstrument& f, const uint32_t* t) {
       f.queueLevels(0, 0);
       f.queueMeasure(1, kZeros, kZeros, t);
     },
     0, WARN_DEVICE_STATUS_1, 4321},
    {"bad reply",
     [](FakeInstrument& f, const uint32_t*) {
       f.queueLevels(0, 0);
       f.queuePacket({1});
     },
     0, ERR_BAD_REPLY, 77},
    {"system code equal to the warning",
     [](FakeInstrument& f, const uint32_t*) {
       f.controlFaults[0] = IoCompletion::fail(WARN_DEVICE_STATUS_1);
     },
     0, WARN_DEVICE_STATUS_1, 77},
};
using RawReadingTest = Cases<ReadingsExportTest, RawReadingCase>;

TEST_P(RawReadingTest, GetRawUnfilteredHandsOutChannelZeroWhenCountsWereProduced) {
  const RawReadingCase& c = GetParam();
  const uint32_t totals[8] = {4321, 1, 1, 1, 1, 1, 1, 1};
  state.refreshRate = 60.0f;
  c.script(fake, totals);
  uint32_t count = 77;
  EXPECT_EQ(TQ_GetRawUnfiltered(100, &count), c.result) << c.name;
  EXPECT_EQ(state.lastError, c.error) << c.name;
  EXPECT_EQ(count, c.count) << c.name;
  // Asks only that something was sent, since a row whose level scan fails never gets as far as a
  // measure request.
  ASSERT_FALSE(fake.requestsWith(CMD_MEASURE).empty() &&
               fake.requestsWith(CMD_SCAN_LEVELS).empty());
}

INSTANTIATE_TEST_SUITE_P(, RawReadingTest, ::testing::ValuesIn(kRawReadingCases), RowName());

TEST_F(ReadingsExportTest, MeasurementAllocatesNothing) {
  state.refreshRate = 60.0f;
  fake.queueLevels(0, 0);
  queueTotals(0, kZeros);
  EXPECT_EQ(TQ_GetReadings(100, counts, ticks, 0), 1);
  EXPECT_EQ(standin::heapAllocations(), 0);
}

}  // namespace
