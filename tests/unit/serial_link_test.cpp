// The serial callback link: request frames, the reply state machine with its bounds, time-outs
// passed to the host, and how bulkRead hands out a reply's data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "link/link.h"
#include "measure/measure.h"
#include "support/fake_serial.h"
#include "support/library_fixture.h"
#include "support/param_cases.h"

namespace {

using testing_support::FakeSerial;
using namespace tqsense;

using Bytes = std::vector<uint8_t>;

// Takes the first sequence by value, so the caller's copy stays unchanged; the malformed-reply
// cases rely on this to reuse one good frame.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs the library on a scripted serial host whose callbacks are recorded, and drives
// controlTransfer directly through the state's device handle. The fake keeps the frames written,
// the reads made and the order of the callbacks, which the tests compare with the reply's layout:
// 2 opening bytes, 8 header bytes, the data, 2 closing bytes.
class SerialLinkTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    serialStarted(fake);
  }

  // The transferred count lands in the fixture's own variable, which keeps its value from one call
  // to the next, so a test can also see that a request did not write it.
  uint8_t send(uint8_t direction, uint8_t code, uint16_t value, uint16_t index, uint8_t* data,
               uint32_t length, uint32_t timeoutMs = kRequestTimeoutMs) {
    ControlRequest r = makeRequest(direction, code, value, index);
    return controlTransfer(state.deviceHandle, &r, data, length, timeoutMs, &bytes);
  }
  // The shortest exchange: without data the reply takes 2 + 8 + 2 = 12 reads.
  uint8_t sendReset() { return send(kHostToDevice, CMD_RESET, 0, 0, nullptr, 0); }
  // With its 8 data bytes, a well-formed status reply takes 20 reads. The buffer must have room
  // for all 8.
  uint8_t sendStatus(uint8_t reply[8]) {
    return send(kDeviceToHost, CMD_GET_STATUS, 0, 0, reply, 8);
  }

  FakeSerial fake;
  // A recognisable starting value that shows whether a request wrote the count at all.
  uint32_t bytes = 0xDEADBEEF;
};

// A frame is 'K', 'A', the request type, the code, then value, index and length, least significant
// byte first, then any data going to the instrument, then 'P', 'O'. In the eeprom row, value
// 0x1F10 becomes 0x10, 0x1F and 36 becomes 0x24, 0x00. Requests that read from the instrument
// announce a length but attach no data, so that frame stays at 12 bytes.
TEST_F(SerialLinkTest, FramesRequestsByteForByte) {
  uint8_t piece[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t received[36];
  struct Case {
    const char* name;
    uint8_t direction, code;
    uint16_t value, index;
    uint8_t* data;
    uint32_t length;
    Bytes frame;
  } cases[] = {
      {"reset",
       kHostToDevice,
       CMD_RESET,
       0,
       0,
       nullptr,
       0,
       {'K', 'A', 0x40, 0xC7, 0, 0, 0, 0, 0, 0, 'P', 'O'}},
      {"status",
       kDeviceToHost,
       CMD_GET_STATUS,
       0,
       0,
       received,
       8,
       {'K', 'A', 0xC0, 0xC6, 0, 0, 0, 0, 0x08, 0x00, 'P', 'O'}},
      {"load", kHostToDevice, CMD_LOAD_CONFIG, 0, 0, piece, 8, {'K', 'A', 0x40, 0xC0, 0,   0,  0,
                                                                0,   8,   0,    1,    2,   3,  4,
                                                                5,   6,   7,    8,    'P', 'O'}},
      {"eeprom",
       kDeviceToHost,
       CMD_EEPROM_READ,
       0x1F10,
       36,
       received,
       36,
       {'K', 'A', 0xC0, 0xC4, 0x10, 0x1F, 0x24, 0x00, 0x24, 0x00, 'P', 'O'}},
  };
  for (const Case& c : cases) {
    fake.requests.clear();
    EXPECT_EQ(send(c.direction, c.code, c.value, c.index, c.data, c.length), 1) << c.name;
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].frame, c.frame) << c.name;
  }
}

TEST_F(SerialLinkTest, CallsBeforeWriteThenOneReadPerReplyByteWithOneCountVariable) {
  fake.statuses = {0x5A};
  uint8_t reply[8] = {};
  ASSERT_EQ(sendStatus(reply), 1);
  // One call before the write, the write itself, then 12 framing bytes and 8 data bytes read one
  // at a time.
  ASSERT_EQ(fake.events.size(), 2u + 20u);
  EXPECT_EQ(fake.events[0], "before");
  EXPECT_EQ(fake.events[1], "write");
  for (size_t i = 2; i < fake.events.size(); ++i) EXPECT_EQ(fake.events[i], "read");
  EXPECT_EQ(fake.reads[0].countBefore, 1);
  for (const auto& read : fake.reads) {
    // Compares addresses, not values: one count variable has to serve every read of the reply.
    EXPECT_EQ(read.count, fake.reads[0].count);
    EXPECT_EQ(read.reserved, 0);
  }
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(reply[0], 0x5A);
  EXPECT_EQ(state.replyLength, 8u);
}

TEST_F(SerialLinkTest, EachReplyStartsWithACountOfOne) {
  uint8_t reply[8];
  ASSERT_EQ(sendStatus(reply), 1);
  size_t firstReply = fake.reads.size();
  // The host may use the count variable as it likes; the next reply starts from 1 again.
  *const_cast<int32_t*>(fake.reads.back().count) = 0;
  ASSERT_EQ(sendReset(), 1);
  EXPECT_EQ(fake.reads[firstReply].countBefore, 1);
}

// Bytes before the opening 'R' are skipped, and further 'R's before the 'U' are tolerated, up to
// 4096 of either kind. Skipped bytes cost one read apiece on top of the 20 for the frame: 5 strays
// give 25 reads, and 4000 strays with 200 repeats give 4220.
TEST_F(SerialLinkTest, ParsesRepliesAroundLeadInAndRepeatedOpening) {
  Bytes data = {9, 8, 7, 6, 5, 4, 3, 2};
  struct Case {
    const char* name;
    Bytes line;
    size_t reads;
  } cases[] = {
      {"plain", FakeSerial::frameReply(data), 20},
      {"stray bytes", concat({0x00, 'K', 'U', 'P', 0xFF}, FakeSerial::frameReply(data)), 25},
      {"opening repeated", concat({'R', 'R'}, FakeSerial::frameReply(data)), 22},
      {"4096 stray bytes", concat(Bytes(4096, 'x'), FakeSerial::frameReply(data)), 4116},
      {"4096 repeats", concat(Bytes(4096, 'R'), FakeSerial::frameReply(data)), 4116},
      // The opening's repeats have a bound of their own, however many strays came before.
      {"4000 stray bytes, then 200 repeats",
       concat(concat(Bytes(4000, 'x'), Bytes(200, 'R')), FakeSerial::frameReply(data)), 4220},
  };
  for (const Case& c : cases) {
    // Empties the list so that this case's request is number 0 again, the one that rawReplies[0]
    // answers.
    fake.requests.clear();
    fake.reads.clear();
    fake.rawReplies[0] = c.line;
    uint8_t reply[8] = {};
    EXPECT_EQ(sendStatus(reply), 1) << c.name;
    EXPECT_EQ(fake.reads.size(), c.reads) << c.name;
    EXPECT_EQ(Bytes(reply, reply + 8), data) << c.name;
  }
}

TEST_F(SerialLinkTest, StrayBytesAreReadWithTheFirstByteTimeOut) {
  fake.rawReplies[0] = concat({1, 2, 3}, FakeSerial::frameReply({}));
  ASSERT_EQ(sendReset(), 1);
  ASSERT_EQ(fake.reads.size(), 3u + 12u);
  // Covers the three strays and the 'R' that ends the lead-in: a stray byte does not count as the
  // first byte of the reply, so it must not switch the time-out.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(fake.reads[i].timeoutSeconds, 5.0f) << i;
}

TEST_F(SerialLinkTest, EmptyReplyGoesFromHeaderToClosing) {
  // A leftover length shows that an empty reply stores 0 and does not merely skip the update.
  state.replyLength = 77;
  ASSERT_EQ(sendReset(), 1);
  EXPECT_EQ(fake.reads.size(), 12u);
  EXPECT_EQ(state.replyLength, 0u);
  EXPECT_EQ(bytes, 0xDEADBEEFu);  // not written after a host-to-device request
}

TEST_F(SerialLinkTest, DeviceToHostCopiesAtMostTheCallersLengthAndReportsN) {
  Bytes data(12);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  fake.rawReplies[0] = FakeSerial::frameReply(data);
  uint8_t reply[10] = {};
  std::memset(reply, 0xEE, sizeof reply);
  ASSERT_EQ(send(kDeviceToHost, CMD_GET_STATUS, 0, 0, reply, 8), 1);
  // The count is the 12 bytes the reply held, not the 8 that were copied, so it can exceed the
  // caller's buffer and must not be used as the number of valid bytes in it.
  EXPECT_EQ(bytes, 12u);
  EXPECT_EQ(Bytes(reply, reply + 8), Bytes(data.begin(), data.begin() + 8));
  // The first byte past the caller's length keeps its filler, which proves that the copy stopped
  // at 8.
  EXPECT_EQ(reply[8], 0xEE);
}

TEST_F(SerialLinkTest, MalformedRepliesAreBadRepliesAndEndTheReading) {
  Bytes good = FakeSerial::frameReply({1, 2, 3, 4, 5, 6, 7, 8});
  Bytes badClose1 = good;
  badClose1[good.size() - 2] = 'O';
  Bytes badClose2 = good;
  badClose2[good.size() - 1] = 'P';
  // The header's last two bytes hold the data length, least significant first: 249, one more than
  // the store's 248.
  Bytes tooLong = {'R', 'U', 0, 0, 0, 0, 0, 0, 249, 0, 1, 2, 3};
  struct Case {
    const char* name;
    Bytes line;
    // The read counts show where reading stops. A bad closing byte ends it at that byte, and the
    // oversized length right after the 2 + 8 bytes of opening and header. With 4097 extra 'R's the
    // first is the opening and 4096 may repeat it, so the next one, read 4098, fails. The
    // oversized row has to stay last, because the checks after the loop look at what the last case
    // left behind.
    size_t reads;
  } cases[] = {
      {"wrong byte after opening", {'R', 'X', 'U'}, 2},
      {"wrong first closing byte", badClose1, good.size() - 1},
      {"wrong second closing byte", badClose2, good.size()},
      {"4097 stray bytes", concat(Bytes(4097, 'x'), good), 4097},
      {"4097 repeated openings", concat(Bytes(4097, 'R'), good), 4098},
      {"more data than the store holds", tooLong, 10},
  };
  for (const Case& c : cases) {
    fake.reads.clear();
    fake.requests.clear();
    fake.rawReplies[0] = c.line;
    state.replyData[0] = 0x77;
    // Stands for the length of an earlier good reply, which the oversized header must not replace.
    state.replyLength = 3;
    uint8_t reply[8];
    EXPECT_EQ(sendStatus(reply), 0) << c.name;
    EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_BAD_REPLY)) << c.name;
    EXPECT_EQ(state.lastErrorIsSystem, 0) << c.name;
    EXPECT_EQ(fake.reads.size(), c.reads) << c.name;
  }
  // The oversized header stored no data byte and left the last good length.
  EXPECT_EQ(state.replyData[0], 0x77);
  EXPECT_EQ(state.replyLength, 3u);
}

// The lead-in and the opening together last no longer than one read may wait for the first byte: a
// line that dribbles stray bytes just inside every read's time-out ends the request once that has
// passed, for a measurement request after its allowance too.
TEST_F(SerialLinkTest, OpeningPhaseLastsNoLongerThanTheFirstByteTimeOut) {
  struct Case {
    const char* name;
    uint32_t durationMicros;  // a CMD_MEASURE of this length; 0: a status request
    Bytes lead;               // before the reply frame, one byte every 4.9 s
    uint8_t result;
    // At 4.9 s a byte, no single read reaches its own time-out, so it is the limit on the whole
    // phase that acts. For a status request the second stray arrives after 9.8 s, past the 5 s
    // allowed, which makes 2 reads. With 10 s of measuring, three strays end at 14.7 s, inside 15
    // s, and the fourth at 19.6 s is too late.
    size_t reads;
  } cases[] = {
      {"one stray", 0, {'x'}, 1, 1 + 20},
      {"strays", 0, Bytes(12, 'x'), 0, 2},
      {"repeated openings", 0, Bytes(12, 'R'), 0, 2},
      // 10 s of measuring: the phase may last 15 s.
      {"three strays before a long measurement's reply", 10000000, Bytes(3, 'x'), 1, 3 + 92},
      {"strays during a long measurement", 10000000, Bytes(12, 'x'), 0, 4},
  };
  for (const Case& c : cases) {
    // The clock has to start from zero for each case, because the expected time below is absolute.
    standin::reset();
    fake.reads.clear();
    fake.requests.clear();
    Bytes data(c.durationMicros == 0 ? 8 : 80, 0x33);
    fake.rawReplies[0] = concat(c.lead, FakeSerial::frameReply(data));
    // Delays cover the lead-in alone; the bytes of the reply frame arrive without further waiting,
    // so the clock check can ignore them.
    fake.byteDelays[0] = std::vector<uint32_t>(c.lead.size(), 4900);
    uint8_t stage[8] = {};
    ControlRequest r = makeRequest(kDeviceToHost, CMD_GET_STATUS, 0, 0);
    if (c.durationMicros != 0) {
      r = makeRequest(kHostToDevice, CMD_MEASURE, 0, 0);
      // The duration goes into the request's 24-bit parameter, from which the link derives its
      // allowance: 10,000,000 microseconds add 10 s to the usual 5 s.
      setParameter24(r, c.durationMicros);
    }
    EXPECT_EQ(
        controlTransfer(state.deviceHandle, &r, stage, sizeof stage, kRequestTimeoutMs, &bytes),
        c.result)
        << c.name;
    EXPECT_EQ(fake.reads.size(), c.reads) << c.name;
    // The write takes 1 ms; then every byte of the lead-in 4.9 s.
    EXPECT_EQ(standin::clockMs(), 1 + 4900 * std::min(c.lead.size(), c.reads)) << c.name;
    if (c.result == 0) {
      // Running out of time in this phase is a bad reply found by the library, not a host
      // time-out, so the system flag stays 0.
      EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_BAD_REPLY)) << c.name;
      EXPECT_EQ(state.lastErrorIsSystem, 0) << c.name;
    }
  }
}

// The data are read as the reply's own header announced them, whatever the stores are made to say
// meanwhile.
TEST_F(SerialLinkTest, ReadsTheDataItsOwnHeaderAnnounces) {
  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  fake.rawReplies[0] = FakeSerial::frameReply(data);
  // Shortens the stored length from inside a read callback, in the middle of the data. A loop that
  // looked at the state again for its limit would stop early and take data bytes for closing
  // bytes; the full 20 reads show that it keeps the length it took from the header.
  fake.inside = [this](const std::string& callback) {
    // Read 13 delivers the fourth data byte: opening 2, header 8, data.
    if (callback == "read" && fake.reads.size() == 13) state.replyLength = 2;
  };
  uint8_t reply[8] = {};
  ASSERT_EQ(sendStatus(reply), 1);
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(Bytes(reply, reply + 8), data);
  EXPECT_EQ(fake.reads.size(), 20u);
}

// 248 data bytes are accepted where the malformed-reply test has 249 refused, which puts the
// store's limit between the two.
TEST_F(SerialLinkTest, LargestReplyFitsTheStore) {
  Bytes data(248, 0x42);
  fake.rawReplies[0] = FakeSerial::frameReply(data);
  uint8_t reply[248];
  ASSERT_EQ(send(kDeviceToHost, CMD_EEPROM_READ, 0, 248, reply, 248), 1);
  EXPECT_EQ(bytes, 248u);
  EXPECT_EQ(reply[247], 0x42);
}

// A status other than success from a callback ends the request there: nothing more is read and the
// write is not repeated. It becomes lastError unchanged, with the system flag set, and a time-out
// is treated no differently at this level; -1 is stored as 0xFFFFFFFF. As atRead counts from 0, a
// fault at read 5 means 6 reads.
TEST_F(SerialLinkTest, HostStatusesEndTheRequestAtOnce) {
  struct Case {
    const char* name;
    bool onWrite;
    size_t atRead;
    int32_t status;
    size_t reads;
  } cases[] = {
      {"write fails", true, 0, 0x20002, 0},
      {"first byte times out", false, 0, FakeSerial::kReadTimedOut, 1},
      {"header byte fails", false, 5, -1, 6},
      {"data byte fails", false, 12, 0x10004, 13},
      {"last closing byte fails", false, 19, 7, 20},
  };
  for (const Case& c : cases) {
    fake.reads.clear();
    fake.requests.clear();
    // Both fault tables are emptied, since an entry left by the previous case would strike this
    // case's request 0 as well.
    fake.writeFaults.clear();
    fake.readFaults.clear();
    if (c.onWrite) {
      fake.writeFaults[0] = c.status;
    } else {
      fake.readFaults[0] = {c.atRead, c.status};
    }
    uint8_t reply[8];
    EXPECT_EQ(sendStatus(reply), 0) << c.name;
    EXPECT_EQ(state.lastError, static_cast<uint32_t>(c.status)) << c.name;
    EXPECT_EQ(state.lastErrorIsSystem, 1) << c.name;
    EXPECT_EQ(fake.reads.size(), c.reads) << c.name;
  }
}

TEST_F(SerialLinkTest, OversizedDataStageIsRefusedBeforeAnyCallback) {
  // One byte more than a request's data stage may hold; the limit here is 240, lower than the 248
  // bytes a reply may carry.
  uint8_t stage[241] = {};
  EXPECT_EQ(send(kHostToDevice, CMD_LOAD_CONFIG, 0, 0, stage, 241), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_BAD_ARGUMENT));
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_TRUE(fake.events.empty());

  stage[239] = 0x99;
  EXPECT_EQ(send(kHostToDevice, CMD_LOAD_CONFIG, 0, 0, stage, 240), 1);
  ASSERT_EQ(fake.requests.size(), 1u);
  // Ten bytes before the data, 240 of data and 2 closing bytes make 252, so the last data byte,
  // stage[239], lands at index 249, directly before the 'P'.
  EXPECT_EQ(fake.requests[0].frame.size(), 252u);
  EXPECT_EQ(fake.requests[0].frame[249], 0x99);
  EXPECT_EQ(fake.requests[0].frame[250], 'P');
}

// Time-out of the first reply byte: 5 s plus the instrument's own time for the measurement, in
// whole milliseconds (and CMD_MEASURE's long window).
TEST_F(SerialLinkTest, FirstByteTimeOutAllowsForTheMeasurement) {
  struct Case {
    const char* name;
    uint8_t code;
    uint32_t p;
    Bytes stage;
    uint32_t allowanceMs;
  } cases[] = {
      {"start-up measure", CMD_MEASURE, 500, Bytes(8, 0), 0},
      {"measure 100 frames",
       CMD_MEASURE,
       1666666,
       {0, 0x07, 0xD0, 0, 0x15, 0xB3, 0x7F, 0xFF},
       32 + 1666},
      {"scan", CMD_SCAN_LEVELS, 183333, {}, 183},
      {"period", CMD_MEASURE_PERIOD, 100000, {0x01, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}, 100},
      {"reset", CMD_RESET, 0, {}, 0},
      {"load", CMD_LOAD_CONFIG, 0, Bytes(8, 0xFF), 0},
  };
  for (const Case& c : cases) {
    fake.reads.clear();
    // Eight data bytes satisfy controlTransfer even for CMD_MEASURE, whose full reply has 80: the
    // exact length is checked further up, by the functions that decode the reply.
    fake.replies.push_back({1, 2, 3, 4, 5, 6, 7, 8});
    ControlRequest r = makeRequest(kHostToDevice, c.code, 0, 0);
    if (c.p != 0) setParameter24(r, c.p);
    Bytes stage = c.stage;
    ASSERT_EQ(controlTransfer(state.deviceHandle, &r, stage.empty() ? nullptr : stage.data(),
                              static_cast<uint32_t>(stage.size()), kRequestTimeoutMs, &bytes),
              1)
        << c.name;
    fake.replies.clear();
    // Summed in double and narrowed to float once, because the comparison is for exact equality.
    float first = static_cast<float>(5.0 + c.allowanceMs / 1000.0);
    EXPECT_EQ(fake.reads[0].timeoutSeconds, first) << c.name;
    // The allowance belongs to the first byte alone; once the reply has begun, the remaining reads
    // go back to 5 s.
    for (size_t i = 1; i < fake.reads.size(); ++i) {
      EXPECT_EQ(fake.reads[i].timeoutSeconds, 5.0f) << c.name << " read " << i;
    }
  }
}

// The serial link takes its waits from the request itself, so the caller's timeoutMs has no
// effect: 1 ms and the largest 32-bit value give the same frame and the same read time-outs.
TEST_F(SerialLinkTest, TimeOutInMillisecondsChangesNothing) {
  uint8_t reply[8];
  ASSERT_EQ(send(kDeviceToHost, CMD_GET_STATUS, 0, 0, reply, 8, 1), 1);
  auto first = fake.reads;
  auto frame = fake.requests[0].frame;
  fake.reads.clear();
  ASSERT_EQ(send(kDeviceToHost, CMD_GET_STATUS, 0, 0, reply, 8, 0xFFFFFFFF), 1);
  EXPECT_EQ(fake.requests[1].frame, frame);
  ASSERT_EQ(fake.reads.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(fake.reads[i].timeoutSeconds, first[i].timeoutSeconds);
  }
}

// Covers the second half of a measurement over this link: the control request has already stored
// the whole reply, and bulkRead hands it out piece by piece from a cursor.
class SerialBulkReadTest : public SerialLinkTest {
 protected:
  // Sends a measurement request whose reply carries `data`.
  void replyWith(const Bytes& data) {
    fake.replies.push_back(data);
    ASSERT_EQ(send(kHostToDevice, CMD_SCAN_LEVELS, 0, 0, nullptr, 0), 1);
  }
  // Allocates four filler bytes beyond the size passed on and checks the first of them, so a write
  // just past the packet is noticed. The result is cut to the reported count, which lets callers
  // compare contents and length together; after an expected failure it is empty.
  Bytes read(uint32_t size, uint8_t expectedResult = 1) {
    Bytes packet(size + 4, 0xEE);
    uint32_t got = 0xDEAD;
    EXPECT_EQ(bulkRead(state.deviceHandle, packet.data(), size, 0, &got), expectedResult);
    if (expectedResult != 1) return {};
    EXPECT_LE(got, size);
    EXPECT_EQ(packet[size], 0xEE);
    packet.resize(got);
    return packet;
  }
};

TEST_F(SerialBulkReadTest, HandsOutTheReplyPacketByPacketThenStartsAgain) {
  Bytes data(80);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  replyWith(data);
  size_t events = fake.events.size();
  // The second round shows that the cursor returns to the start once the last of the ten packets
  // has been handed out.
  for (int round = 0; round < 2; ++round) {
    for (size_t offset = 0; offset < 80; offset += 8) {
      EXPECT_EQ(read(8), Bytes(data.begin() + offset, data.begin() + offset + 8)) << offset;
    }
  }
  EXPECT_EQ(fake.events.size(), events);  // bulkRead never talks to the instrument
}

TEST_F(SerialBulkReadTest, OnePacketReplyIsHandedOutAtEveryCall) {
  Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
  replyWith(data);
  EXPECT_EQ(read(8), data);
  EXPECT_EQ(read(8), data);
}

// Twelve bytes read in eights come out as 8, then 4, and then the first 8 again. That last read
// leaves the cursor in the middle of the reply, so the new reply is delivered from its first byte
// only if storing it resets the cursor.
TEST_F(SerialBulkReadTest, ShortRemainderAndNewReplyResetTheCursor) {
  Bytes data(12);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x10 + i);
  replyWith(data);
  EXPECT_EQ(read(8), Bytes(data.begin(), data.begin() + 8));
  EXPECT_EQ(read(8), Bytes(data.begin() + 8, data.end()));
  EXPECT_EQ(read(8), Bytes(data.begin(), data.begin() + 8));
  Bytes next = {9, 9, 9, 9, 9, 9, 9, 9};
  replyWith(next);
  EXPECT_EQ(read(8), next);
}

TEST_F(SerialBulkReadTest, ReplyWithoutDataIsABadReply) {
  replyWith({});
  // Unrelated error values set beforehand show that the failure replaces the code and clears the
  // system flag.
  state.lastError = 5;
  state.lastErrorIsSystem = 1;
  read(8, 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_BAD_REPLY));
  EXPECT_EQ(state.lastErrorIsSystem, 0);
}

// A successful read has to clear an error left by an earlier call, or a caller checking lastError
// would see a stale time-out.
TEST_F(SerialBulkReadTest, ClearsTheErrorFieldsWhenItStarts) {
  replyWith({1, 2, 3, 4, 5, 6, 7, 8});
  state.lastError = ERR_TIMEOUT;
  state.lastErrorIsSystem = 1;
  read(8);
  EXPECT_EQ(state.lastError, 0u);
  EXPECT_EQ(state.lastErrorIsSystem, 0);
}

// The measurement cycle over the serial link: the level scan's one packet and the measure reply's
// ten packets arrive through bulkRead in order.
TEST_F(SerialLinkTest, SynchronisedMeasurementDecodesOverTheSerialLink) {
  // The stored rate sets the windows of the measure request: at 60 Hz they are 5555 and 32,767
  // (0x15B3, 0x7FFF). The threshold 0x07D0 = 2000 comes from the scan, 1000 + 5000 / 5.
  state.refreshRate = 60.0f;
  const uint32_t last[8] = {100, 200, 300, 400, 500, 600, 700, 800};
  const uint32_t first[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  const uint32_t totals[8] = {1, 2, 3, 4, 5, 6, 7, 0xFFFFFF};
  fake.queueLevels(1000, 6000);
  fake.queueMeasure(0, last, first, totals);
  uint32_t counts[8] = {};
  uint32_t ticks[8] = {};
  ASSERT_EQ(measureChannels(100, counts, ticks, 0), 1);
  ASSERT_EQ(fake.requests.size(), 2u);
  EXPECT_EQ(fake.requests[0].code(), CMD_SCAN_LEVELS);
  ASSERT_EQ(fake.requests[1].code(), CMD_MEASURE);
  EXPECT_EQ(fake.requests[1].data, (Bytes{0, 0x07, 0xD0, 0, 0x15, 0xB3, 0x7F, 0xFF}));
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(counts[c], totals[c]) << c;
    // Ticks are the distance between a channel's two time values, so channel 0 gives 100 - 10 =
    // 90, while the counts are the totals unchanged, up to the 24-bit maximum in channel 7.
    EXPECT_EQ(ticks[c], last[c] - first[c]) << c;
  }
}

// Over the serial link the whole answer of a measurement request arrives with it: one that does not
// hold exactly the packets the request reads is a bad reply, and nothing of it is used.
struct ReplyLengthCase {
  const char* name;
  uint8_t code;
  size_t length;
  uint8_t result;
};
// A measure reply is exactly 80 bytes, ten packets of 8; scan and period replies are one packet.
// Besides lengths off by one, the rows include whole packets in the wrong number, such as 16 for a
// scan, since a check for multiples of 8 would let those through.
const ReplyLengthCase kReplyLengthCases[] = {
    {"measure 80", CMD_MEASURE, 80, 1},     {"measure 0", CMD_MEASURE, 0, 0},
    {"measure 8", CMD_MEASURE, 8, 0},       {"measure 16", CMD_MEASURE, 16, 0},
    {"measure 79", CMD_MEASURE, 79, 0},     {"measure 81", CMD_MEASURE, 81, 0},
    {"scan 8", CMD_SCAN_LEVELS, 8, 1},      {"scan 0", CMD_SCAN_LEVELS, 0, 0},
    {"scan 16", CMD_SCAN_LEVELS, 16, 0},    {"period 8", CMD_MEASURE_PERIOD, 8, 1},
    {"period 7", CMD_MEASURE_PERIOD, 7, 0}, {"period 80", CMD_MEASURE_PERIOD, 80, 0},
};
using testing_support::operator<<;
using ReplyLengthTest = testing_support::Cases<SerialLinkTest, ReplyLengthCase>;

TEST_P(ReplyLengthTest, MeasurementRepliesHoldExactlyWhatTheRequestReads) {
  const ReplyLengthCase& c = GetParam();
  // Current and previous totals start with distinct non-zero values per channel, so storing,
  // shifting or clearing them on a bad reply would show.
  for (int i = 0; i < 8; ++i) state.pulseTotal[i] = state.previousPulseTotal[i] = 40 + i;
  // As a period status, 0x11 is neither 1 nor 2, so the row of the right length succeeds without a
  // warning.
  fake.replies.push_back(Bytes(c.length, 0x11));
  uint32_t counts[8] = {0xC0C0}, ticks[8] = {0x7171};
  uint16_t minLevel = 0xAAAA, maxLevel = 0xBBBB;
  uint32_t periodTotal = 0xDDDD;
  uint8_t status = 0xEE;
  uint8_t result = 0;
  if (c.code == CMD_MEASURE) {
    result = sendMeasure({0, 0, 0, 500}, counts, ticks, &status);
  } else if (c.code == CMD_SCAN_LEVELS) {
    result = scanLevels(1000, &minLevel, &maxLevel);
  } else {
    result = measurePeriod({0, 100, 5555, 3333333, 32767}, &periodTotal, &status);
  }
  EXPECT_EQ(fake.requests.size(), 1u);  // a bad reply is not sent again
  EXPECT_EQ(result, c.result);
  // The checks below are for refused replies: after a success the outputs hold decoded data
  // instead of their starting values.
  if (c.result == 1) return;
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_BAD_REPLY));
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_EQ(counts[0], 0xC0C0u);
  EXPECT_EQ(ticks[0], 0x7171u);
  EXPECT_EQ(state.pulseTotal[7], 47u);
  EXPECT_EQ(state.previousPulseTotal[7], 47u);
  EXPECT_EQ(minLevel, 0xAAAA);
  EXPECT_EQ(maxLevel, 0xBBBB);
  EXPECT_EQ(periodTotal, 0xDDDDu);
  EXPECT_EQ(status, 0xEE);
}

INSTANTIATE_TEST_SUITE_P(, ReplyLengthTest, ::testing::ValuesIn(kReplyLengthCases),
                         testing_support::RowName());

}  // namespace
