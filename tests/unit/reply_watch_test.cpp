// The header-only helper that hosts' serial callbacks use to keep a late reply from being taken
// for the next answer: what it says is owed, for how long, and when the pulse totals are stale.
#include <gtest/gtest.h>
#include <tqsense/reply_watch.h>

#include <vector>

#include "support/fake_serial.h"

namespace {

using testing_support::FakeSerial;
using Bytes = std::vector<uint8_t>;

// A request frame of the library's layout: code, 24-bit microseconds at bytes 4-6, data.
Bytes requestFrame(uint8_t code, uint32_t micros, const Bytes& data = {}) {
  Bytes frame = {'K',
                 'A',
                 0x40,
                 code,
                 static_cast<uint8_t>(micros >> 16),
                 static_cast<uint8_t>(micros >> 8),
                 static_cast<uint8_t>(micros),
                 0,
                 static_cast<uint8_t>(data.size()),
                 0};
  for (uint8_t b : data) frame.push_back(b);
  frame.push_back('P');
  frame.push_back('O');
  return frame;
}

void written(TQ_ReplyWatch& watch, const Bytes& frame, double now) {
  TQ_ReplyWatchWritten(&watch, frame.data(), static_cast<int32_t>(frame.size()), now);
}

TEST(ReplyWatchTest, LongestAnswerIsFiveSecondsPlusTheMeasuringTime) {
  const Bytes measureStage = {0, 0x07, 0xD0, 0, 0x15, 0xB3, 0x7F, 0xFF};  // long window 32,767
  struct Case {
    Bytes frame;
    double seconds;
  } cases[] = {
      {requestFrame(TQ_CMD_MEASURE, 1666666, measureStage), 5.0 + 1.666666 + 0.032767},
      {requestFrame(TQ_CMD_SCAN_LEVELS, 183333), 5.183333},
      {requestFrame(TQ_CMD_MEASURE_PERIOD, 0xFFFFFF), 5.0 + 16.777215},
      {requestFrame(0xC4, 0x240000), 5.0},  // a calibration read: value and index are no time
      {Bytes{'K', 'A', 0x40, TQ_CMD_MEASURE}, 5.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(TQ_ReplyLongestAnswer(c.frame.data(), static_cast<int32_t>(c.frame.size())),
                c.seconds, 1e-9);
  }
}

TEST(ReplyWatchTest, ALateReplyIsOwedUntilItHasPassedOrItsTimeIsUp) {
  TQ_ReplyWatch watch;
  TQ_ReplyWatchInit(&watch);
  EXPECT_EQ(TQ_ReplyWatchOwed(&watch, 0.0), 0.0);

  // A read failed in a measurement's wait: before the next request the reply is owed.
  written(watch, requestFrame(TQ_CMD_SCAN_LEVELS, 1000000), 100.0);
  EXPECT_NEAR(TQ_ReplyWatchOwed(&watch, 101.5), 4.5, 1e-9);
  Bytes late = {'x', 'R', 'R', 'U'};                    // a lead-in, the opening repeated
  Bytes frame = FakeSerial::frameReply(Bytes(8, 'P'));  // data that looks like a closing
  late.insert(late.end(), frame.begin() + 2, frame.end());
  for (size_t i = 0; i + 1 < late.size(); ++i) {
    TQ_ReplyWatchDiscarded(&watch, late[i]);
    ASSERT_GT(TQ_ReplyWatchOwed(&watch, 101.6), 0.0) << i;
  }
  TQ_ReplyWatchDiscarded(&watch, late.back());
  EXPECT_EQ(TQ_ReplyWatchOwed(&watch, 101.6), 0.0);
  EXPECT_FALSE(TQ_ReplyWatchTotalsStale(&watch));

  // One that never comes is given up once the longest time has passed.
  written(watch, requestFrame(0xC6, 0), 200.0);
  EXPECT_GT(TQ_ReplyWatchOwed(&watch, 204.9), 0.0);
  EXPECT_EQ(TQ_ReplyWatchOwed(&watch, 205.0), 0.0);
  EXPECT_EQ(TQ_ReplyWatchOwed(&watch, 204.9), 0.0);
}

TEST(ReplyWatchTest, ALostMeasurementMakesTheTotalsStaleUntilOneIsReadInFull) {
  TQ_ReplyWatch watch;
  TQ_ReplyWatchInit(&watch);
  Bytes reply = FakeSerial::frameReply(Bytes(80, 0));
  written(watch, requestFrame(TQ_CMD_MEASURE, 500000, Bytes(8, 0)), 0.0);
  EXPECT_TRUE(TQ_ReplyWatchTotalsStale(&watch));  // its call failed: the reply is still owed
  TQ_ReplyWatchOwed(&watch, 1.0);
  for (uint8_t b : reply) TQ_ReplyWatchDiscarded(&watch, b);
  EXPECT_TRUE(TQ_ReplyWatchTotalsStale(&watch));  // discarded, not decoded

  // Other replies read in full leave it stale; a measurement's reply read in full ends it.
  written(watch, requestFrame(0xC4, 0), 2.0);
  for (uint8_t b : FakeSerial::frameReply(Bytes(4, 0))) TQ_ReplyWatchRead(&watch, b);
  EXPECT_TRUE(TQ_ReplyWatchTotalsStale(&watch));
  written(watch, requestFrame(TQ_CMD_MEASURE, 16666, Bytes(8, 0)), 3.0);
  for (uint8_t b : reply) TQ_ReplyWatchRead(&watch, b);
  EXPECT_FALSE(TQ_ReplyWatchTotalsStale(&watch));
  EXPECT_EQ(TQ_ReplyWatchOwed(&watch, 3.1), 0.0);
}

}  // namespace
