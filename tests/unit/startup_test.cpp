// Start-up over both links: the request sequence, the configuration image and its upload, the
// reset poll, the device open, argument checks, every failure row, and a sweep that makes each
// request of a start-up fail in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "api/startup.h"
#include "calmem/calmem.h"
#include "link/link.h"
#include "resources/config_image.h"
#include "support/fake_serial.h"
#include "support/library_fixture.h"
#include "support/param_cases.h"
#include "support/plain_image.h"

namespace {

using standin::IoCompletion;
using testing_support::caseName;
using testing_support::Cases;
using testing_support::FakeInstrument;
using testing_support::FakeSerial;
using testing_support::plainConfigImage;
using testing_support::RowName;
using testing_support::operator<<;
using namespace tqsense;

using Bytes = std::vector<uint8_t>;

// Runs TQ_Startup and TQ_StartupComm against two scripted instruments, then compares what each
// instrument received with the library state and the caller's record. prepare() scripts both
// instruments, start() picks the entry point and sent() brings either recording into one form, so
// one test body can serve both links. Library state survives from one start-up to the next within
// a test. A serial start-up therefore makes fifteen calibration reads after a driver one on the
// primary device, but nine in a fresh process. A start-up uses up its scripted status and measure
// reply, so repeated starts need prepare() in between.
constexpr size_t kPieces = 855;
// Serves as both edge-time arrays of the start-up measure reply, which then carries pulse totals
// but no edge span.
const uint32_t kZeros[8] = {};
// A different total for each channel, so that a swapped or skipped channel shows up in the
// bookkeeping checks.
const uint32_t kTotals[8] = {11, 22, 33, 44, 55, 66, 77, 88};
// The last two bytes are not printable and there is no terminator, so the number has to travel as
// eight raw bytes and not as text.
const uint8_t kSerialNumber[8] = {'T', 'Q', '0', '0', '4', '2', 0x01, 0xFE};

enum Link { kDriver, kSerial };
// The result goes into generated test names and into the trace of the fault sweep.
const char* linkName(Link link) {
  return link == kDriver ? "driver" : "serial";
}

// One request as either fake saw it.
struct Sent {
  uint8_t code;
  uint16_t value;
  uint16_t index;
  // Stays empty for a driver request that reads from the device, see sent().
  Bytes data;
  // Equality over the whole request lets the sweep compare a failed run with a good one and
  // recognise a re-send.
  bool operator==(const Sent& o) const {
    return code == o.code && value == o.value && index == o.index && data == o.data;
  }
};

// Owns both instruments and the caller's record for one test. The driver instrument is registered
// by address as the primary device, while the serial one is reached through its callback record.
class StartupTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A recognisable fill: modelCode reads 0xA5A5 until a start-up writes the record, which is how
    // the failure tests show that it was left alone.
    std::memset(&info, 0xA5, sizeof info);
    prepare();
  }

  // Both instruments ready for one start-up: calibration memory with version 0x0302 (steady-light
  // sets allowed), status 1 after the reset and 0 after the image, one measure reply.
  void prepare() {
    // Makes a status poll take time on the fake clock, which the give-up test needs to reach its
    // time-out after a known number of polls.
    driver.statusDelayMs = 1;
    driver.statuses = {1};
    driver.defaultStatus = 0;
    // A start-up that failed before its measurement leaves its reply queued. Clearing first keeps
    // exactly one reply, so the next start-up cannot read a stale one.
    driver.packets.clear();
    driver.queueMeasure(0, kZeros, kZeros, kTotals);
    serial.statuses = {1};
    serial.defaultStatus = 0;
    serial.replies.clear();
    serial.queueMeasure(0, kZeros, kZeros, kTotals);
    serial.recordEvents = false;
    // The same contents go at both bases because the serial link addresses calibration memory
    // kSerialBase higher. Bytes 5 and 6 hold the version with the high byte first, so 0x03, 0x02
    // reads as 0x0302, and the serial number follows at byte 8.
    for (uint16_t base : {uint16_t{0}, kSerialBase}) {
      driver.memory[base + 5] = 0x03;
      driver.memory[base + 6] = 0x02;
      serial.memory[base + 5] = 0x03;
      serial.memory[base + 6] = 0x02;
      std::memcpy(&driver.memory[base + 8], kSerialNumber, 8);
      std::memcpy(&serial.memory[base + 8], kSerialNumber, 8);
    }
    standin::installDevice(kPrimaryDeviceName, &driver);
  }

  // Returns the library's own result, 1 for success and 0 for failure. Both entry points fill the
  // same `info`.
  uint8_t start(Link link) {
    return link == kDriver ? TQ_Startup(&info) : TQ_StartupComm(&info, &serial.callbacks);
  }

  std::vector<Sent> sent(Link link) const {
    std::vector<Sent> all;
    if (link == kDriver) {
      for (const auto& r : driver.requests) {
        // For a read the buffer holds what the device returned, which is not something the host
        // sent, so it is left out of the comparison.
        Bytes data = r.request.direction == kHostToDevice ? r.data : Bytes{};
        all.push_back({r.code(), r.request.value, r.request.index, data});
      }
    } else {
      for (const auto& r : serial.requests) all.push_back({r.code(), r.value, r.index, r.data});
    }
    return all;
  }
  std::vector<uint8_t> codes(Link link) const {
    std::vector<uint8_t> all;
    for (const Sent& s : sent(link)) all.push_back(s.code);
    return all;
  }
  // Drops the recordings but leaves library state and scripted replies alone. Fault positions such
  // as failFrom index these request lists, so after this call the next request is number 0 again.
  void forget() {
    driver.requests.clear();
    // bulkFaults is keyed by this count, so key 0 means the first packet of the next start-up
    // again.
    driver.bulkReads = 0;
    serial.requests.clear();
    serial.reads.clear();
    standin::clearCalls();
  }

  // A start-up and shut-down over the driver link on the primary device, then both instruments
  // ready again with nothing recorded and `info` blank. A serial start-up after it keeps
  // secondaryDevice 0, so it reads the steady-light sets and reports the primary model like the
  // driver's.
  uint8_t startAndShutDownOverTheDriver() {
    uint8_t result = start(kDriver);
    TQ_Shutdown();
    // Comes after the shut-down, so that whatever the shut-down records is dropped as well.
    forget();
    prepare();
    std::memset(&info, 0xA5, sizeof info);
    return result;
  }

  // A calibration offset of 16 is requested as 16 over the driver link and as kSerialBase + 16
  // over the serial link.
  static constexpr uint16_t kSerialBase = kSerialAddressOffset;
  FakeInstrument driver;
  FakeSerial serial;
  DeviceInfo info;
};

// Start-up tests that run over each link.
using StartupLinkTest = Cases<StartupTest, Link>;
INSTANTIATE_TEST_SUITE_P(, StartupLinkTest, ::testing::Values(kDriver, kSerial),
                         [](const auto& info) { return std::string(linkName(info.param)); });

// Builds the request codes of a successful start-up: reset, one status poll, the calibration
// reads, the image pieces, a status and a measurement. With 15 reads that makes 2 + 15 + 855 + 2 =
// 874 requests, with 9 reads 868.
std::vector<uint8_t> expectedCodes(size_t calibrationReads) {
  std::vector<uint8_t> all = {CMD_RESET, CMD_GET_STATUS};
  all.insert(all.end(), calibrationReads, CMD_EEPROM_READ);
  all.insert(all.end(), kPieces, CMD_LOAD_CONFIG);
  all.push_back(CMD_GET_STATUS);
  all.push_back(CMD_MEASURE);
  return all;
}

// The stored image descrambles to the plain image that tools/scramble_image wrote beside it.
TEST(ConfigImageTest, StoredImageDescramblesToThePlainImage) {
  Bytes expected = plainConfigImage();
  ASSERT_EQ(expected.size(), kConfigImageLength);
  Bytes plain(kConfigImageLength);
  descrambleImage(kConfigImage, plain.data(), kConfigImageLength);
  EXPECT_EQ(plain, expected);
}

// Stepping by the stride modulo the length visits each position once only if the two share no
// common factor. Otherwise some stored bytes would be read repeatedly and others not at all, and
// the count of ones would fall short of the length.
TEST(ConfigImageTest, StrideReadsEveryStoredByteOnce) {
  std::vector<int> reads(kConfigImageLength);
  for (uint32_t i = 0; i < kConfigImageLength; ++i)
    ++reads[(i * kImageStride) % kConfigImageLength];
  EXPECT_EQ(std::count(reads.begin(), reads.end(), 1), static_cast<long>(kConfigImageLength));
}

TEST_P(StartupLinkTest, SequenceOverEitherLink) {
  const Link link = GetParam();
  Bytes stream = plainConfigImage();
  // The upload goes out in 855 pieces of 8 bytes, 6,840 bytes in all, so the image is extended to
  // that size with 0xFF.
  stream.resize(kPieces * 8, 0xFF);
  // A serial start-up after a driver one on the primary device keeps secondaryDevice 0.
  if (link == kSerial) {
    ASSERT_EQ(startAndShutDownOverTheDriver(), 1);
  }
  ASSERT_EQ(start(link), 1);
  // Fixes the positions used below: 0 is the reset, 1 the status poll, 2 to 16 the calibration
  // reads, 17 to 871 the image pieces, 872 the status after the image and 873 the measurement.
  EXPECT_EQ(codes(link), expectedCodes(15));
  std::vector<Sent> all = sent(link);
  uint16_t base = link == kSerial ? kSerialBase : 0;
  // In a calibration read, value carries the address and index the number of bytes. The first read
  // takes 36 bytes, the size of one row of nine floats.
  EXPECT_EQ(all[2].value, base + 16);
  EXPECT_EQ(all[2].index, 36);
  // The last of the fifteen reads fetches the eight serial-number bytes.
  EXPECT_EQ(all[16].value, base + 8);
  EXPECT_EQ(all[16].index, 8);
  for (size_t k = 0; k < kPieces; ++k) {
    // An assertion, so that a shifted stream stops at the first wrong piece and does not report
    // hundreds of them.
    ASSERT_EQ(all[17 + k].data, Bytes(stream.begin() + 8 * k, stream.begin() + 8 * k + 8)) << k;
  }
  // Piece 852 starts at byte 852 x 8 = 6816. It carries two image bytes and is filled up with
  // 0xFF.
  EXPECT_EQ(all[17 + 852].data,
            (Bytes{stream[6816], stream[6817], 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // The final piece is nothing but padding and is sent all the same.
  EXPECT_EQ(all[17 + 854].data, Bytes(8, 0xFF));
  const Sent& measure = all.back();
  EXPECT_EQ(measure.value, 0x0100);  // 500 us as a 24-bit parameter: 0x00, 0x01, 0xF4, 0x00
  EXPECT_EQ(measure.index, 0x00F4);
  EXPECT_EQ(measure.data, Bytes(8, 0));

  // 770 is the model reported for the primary device; a start-up treated as secondary reports 769.
  EXPECT_EQ(info.modelCode, 770);
  EXPECT_EQ(info.calibrationVersion, 0x0302);
  EXPECT_EQ(Bytes(info.serialNumber, info.serialNumber + 8),
            Bytes(kSerialNumber, kSerialNumber + 8));
  EXPECT_EQ(state.started, 1);
  EXPECT_EQ(state.refreshRate, 0.0f);
  EXPECT_EQ(state.extendedCalibration, 1);
  // The start-up measurement leaves its totals here as the baseline from which the next
  // measurement's counts are taken.
  EXPECT_EQ(state.previousPulseTotal[7], 88u);
  EXPECT_EQ(state.serialMode, link == kSerial ? 1u : 0u);
  float x = 0, y = 0, z = 0;
  // A started library still refuses a colour measurement until it knows a refresh rate.
  EXPECT_EQ(TQ_GetXYZ(1, &x, &y, &z), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_NO_REFRESH_RATE));
  TQ_Shutdown();
}

TEST_F(StartupTest, StartUpMeasurementParameterIsFiveHundredMicroseconds) {
  ASSERT_EQ(start(kDriver), 1);
  ControlRequest measure = driver.requestsWith(CMD_MEASURE)[0].request;
  // Reads the parameter back through parameter24: the bytes 0x00, 0x01, 0xF4 form 0x0001F4, which
  // is 500.
  EXPECT_EQ(parameter24(measure), 500u);
}

TEST_F(StartupTest, PausesHalfASecondBeforeTheFirstMeasurementOverTheSerialLink) {
  ASSERT_EQ(start(kSerial), 1);
  const auto& all = serial.requests;
  ASSERT_GE(all.size(), 2u);
  // The gap is the 500 ms pause plus the 1 ms that the preceding status request takes on the fake
  // clock.
  EXPECT_EQ(all[all.size() - 1].atMs - all[all.size() - 2].atMs, 1u + 500u);
  // The pause has to be one single Sleep of the full length.
  EXPECT_EQ(std::count(standin::calls().begin(), standin::calls().end(), "Sleep 500"), 1);
}

TEST_F(StartupTest, PausesHalfASecondBeforeTheFirstMeasurementOverTheDriverLink) {
  ASSERT_EQ(start(kDriver), 1);
  const auto& calls = standin::calls();
  auto sleep = std::find(calls.begin(), calls.end(), "Sleep 500");
  ASSERT_NE(sleep, calls.end());
  // Lines with this prefix stand for the control requests, one line each. All of them except the
  // measurement must come before the pause.
  long before = std::count_if(calls.begin(), sleep, [](const std::string& line) {
    return line.rfind("DeviceIoControl 0x222059", 0) == 0;
  });
  EXPECT_EQ(before, static_cast<long>(driver.requests.size()) - 1);
}

TEST_F(StartupTest, SerialStartUpInAFreshProcessReportsTheSecondaryModel) {
  ASSERT_EQ(start(kSerial), 1);
  // The first measurement's reply is awaited 5 s: its 500 us add no whole millisecond.
  int measure = static_cast<int>(serial.requests.size()) - 1;
  auto first = std::find_if(serial.reads.begin(), serial.reads.end(),
                            [measure](const auto& read) { return read.request == measure; });
  ASSERT_NE(first, serial.reads.end());
  EXPECT_EQ(first->timeoutSeconds, 5.0f);
  EXPECT_EQ(codes(kSerial), expectedCodes(9));
  EXPECT_EQ(info.modelCode, 769);
  EXPECT_EQ(state.extendedCalibration, 0);
  // The serial link works through callbacks alone and must not open a device object.
  EXPECT_EQ(state.deviceHandle, INVALID_HANDLE_VALUE);
  for (const Sent& s : sent(kSerial)) {
    if (s.code == CMD_EEPROM_READ) {
      // Each calibration read must start within the first 256 bytes of the serial range.
      EXPECT_LT(s.value, kSerialBase + 256);
    }
  }
}

TEST_F(StartupTest, OnlyTheSecondaryDeviceObject) {
  standin::installDevice(kPrimaryDeviceName, nullptr);
  standin::installDevice(kSecondaryDeviceName, &driver);
  // Plants leftovers in both steady-light sets, so that the zeros checked below prove that the
  // start-up cleared them.
  state.steadyMatrix[1][2] = 4.0f;
  state.steadyCorrection[2][8] = -1.0f;
  ASSERT_EQ(start(kDriver), 1);
  EXPECT_EQ(state.secondaryDevice, 1);
  EXPECT_EQ(info.modelCode, 769);
  EXPECT_EQ(state.extendedCalibration, 0);
  // The secondary device gets nine calibration reads where the primary gets fifteen, because the
  // steady-light sets are not read from it.
  EXPECT_EQ(driver.requestsWith(CMD_EEPROM_READ).size(), 9u);
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 9; ++j) {
      EXPECT_EQ(state.steadyMatrix[r][j], 0.0f);
      EXPECT_EQ(state.steadyCorrection[r][j], 0.0f);
    }
  }
}

TEST_F(StartupTest, NeitherDeviceObjectOpens) {
  standin::installDevice(kPrimaryDeviceName, nullptr);
  // Starts from the primary setting, so that the 1 expected below shows that the open moved on to
  // the secondary name before it gave up.
  state.secondaryDevice = 0;
  EXPECT_EQ(start(kDriver), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  // The code comes from the failed open, so it is flagged as a system code and not as one of the
  // library's own.
  EXPECT_EQ(state.lastErrorIsSystem, 1);
  EXPECT_EQ(state.deviceHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(state.secondaryDevice, 1);
  EXPECT_EQ(info.modelCode, 0xA5A5);
}

// The record handed to TQ_StartupComm.
enum Record { kNoRecord, kValid, kSize12, kSize16, kNoReadBytes, kNoWriteBytes, kNoBeforeRequest };

// One refused call: `started` is the state the library is put in, `comm` selects TQ_StartupComm,
// and `error` is the code the refusal must leave.
struct RefusedCallCase {
  const char* name;
  bool started;
  bool comm;
  bool nullInfo;
  Record record;
  uint32_t error;
};
// Rows that combine conditions fix the order of the checks. A bad argument is reported even while
// the library is started, and WARN_ALREADY_STARTED appears only when the arguments are good.
const RefusedCallCase kRefusedCallCases[] = {
    {"driver, null record", false, false, true, kNoRecord, ERR_BAD_ARGUMENT},
    {"driver, null record while started", true, false, true, kNoRecord, ERR_BAD_ARGUMENT},
    {"driver while started", true, false, false, kNoRecord, WARN_ALREADY_STARTED},
    {"comm, null callbacks", false, true, false, kNoRecord, ERR_BAD_ARGUMENT},
    {"comm, size 12", false, true, false, kSize12, ERR_BAD_ARGUMENT},
    {"comm, size 12 while started", true, true, false, kSize12, ERR_BAD_ARGUMENT},
    {"comm, size 16", false, true, false, kSize16, ERR_BAD_ARGUMENT},
    {"comm, no readBytes", false, true, false, kNoReadBytes, ERR_BAD_ARGUMENT},
    {"comm, no writeBytes", false, true, false, kNoWriteBytes, ERR_BAD_ARGUMENT},
    {"comm, no beforeRequest", false, true, false, kNoBeforeRequest, ERR_BAD_ARGUMENT},
    {"comm, bad record and null info", false, true, true, kSize12, ERR_BAD_ARGUMENT},
    {"comm, null info", false, true, true, kValid, ERR_BAD_ARGUMENT},
    {"comm, null info while started", true, true, true, kValid, ERR_BAD_ARGUMENT},
    {"comm while started", true, true, false, kValid, WARN_ALREADY_STARTED},
};
// Each row with the library last started over either link.
using RefusedCallTest = Cases<StartupTest, std::tuple<Link, RefusedCallCase>>;

TEST_P(RefusedCallTest, RefusedCallsChangeNothing) {
  const auto& [running, c] = GetParam();
  SerialCallbacks record = serial.callbacks;  // a copy of the fake's, at its own address
  switch (c.record) {
    case kSize12:
      record.structSize = 12;
      break;
    case kSize16:
      record.structSize = 16;  // the 32-bit layout's size, not this build's
      break;
    case kNoReadBytes:
      record.readBytes = nullptr;
      break;
    case kNoWriteBytes:
      record.writeBytes = nullptr;
      break;
    case kNoBeforeRequest:
      record.beforeRequest = nullptr;
      break;
    case kNoRecord:
    case kValid:
      break;
  }
  // The running state is written directly rather than reached through a start-up, so that the call
  // log stays empty and any call made by the refused start-up is visible.
  state.serialMode = running == kSerial ? 1 : 0;
  // Differs from the address of the record passed in, so a refused call that stored its argument
  // would be caught.
  const SerialCallbacks* kept = running == kSerial ? &serial.callbacks : nullptr;
  state.serialCallbacks = kept;
  state.started = c.started ? 1 : 0;
  DeviceInfo* target = c.nullInfo ? nullptr : &info;
  SerialCallbacks* passed = c.record == kNoRecord ? nullptr : &record;
  uint8_t result = c.comm ? TQ_StartupComm(target, passed) : TQ_Startup(target);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(state.lastError, c.error);
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_EQ(state.serialMode, running == kSerial ? 1u : 0u);
  EXPECT_EQ(state.serialCallbacks, kept);
  EXPECT_EQ(state.started, c.started ? 1 : 0);
  EXPECT_TRUE(standin::calls().empty());
  EXPECT_TRUE(serial.requests.empty());
  EXPECT_EQ(info.modelCode, 0xA5A5);
}

INSTANTIATE_TEST_SUITE_P(, RefusedCallTest,
                         ::testing::Combine(::testing::Values(kDriver, kSerial),
                                            ::testing::ValuesIn(kRefusedCallCases)),
                         [](const auto& info) {
                           return caseName(std::get<1>(info.param).name, " in ",
                                           linkName(std::get<0>(info.param)), " mode");
                         });

TEST_P(StartupLinkTest, ResetPollWaitsForStatusOne) {
  const Link link = GetParam();
  driver.statuses = {0, 2, 7, 1};
  serial.statuses = {0, 2, 7, 1};
  // A status request that fails is followed by the next poll (over the serial link, one whose
  // reply has the wrong size: a status of the host's callbacks ends the polling, below).
  driver.controlFaults[2] = IoCompletion::fail(31, 1);
  serial.rawReplies[2] = FakeSerial::frameReply(std::vector<uint8_t>(4, 0));
  ASSERT_EQ(start(link), 1);
  std::vector<uint8_t> all = codes(link);
  EXPECT_EQ(std::count(all.begin(), all.begin() + 6, CMD_GET_STATUS), 5);
  EXPECT_EQ(all[6], CMD_EEPROM_READ);
  TQ_Shutdown();
}

// The host's status, such as its line's time-out, is what the start-up reports, at once: the
// polling does not go on over a line that the host said failed.
TEST_F(StartupTest, AFailedPollOverTheSerialLinkEndsWithTheHostsStatus) {
  serial.statuses = {0, 2, 7, 1};
  serial.readFaults[2] = testing_support::ReadFault{0, 0x4444};
  EXPECT_EQ(start(kSerial), 0);
  EXPECT_EQ(state.lastError, 0x4444u);
  EXPECT_EQ(state.lastErrorIsSystem, 1);
  EXPECT_EQ(codes(kSerial).size(), 3u);
}

TEST_P(StartupLinkTest, ResetPollGivesUpAfterTheRequestTimeOut) {
  const Link link = GetParam();
  // With no scripted 1 left, each poll is answered with the default status 0.
  driver.statuses.clear();
  serial.statuses.clear();
  driver.defaultStatus = 0;
  serial.defaultStatus = 0;
  EXPECT_EQ(start(link), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_TIMEOUT));
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  // Each poll takes 1 ms of the fakes' clock, so the poll ends with the one that brings the time
  // since the first poll began to 5 s: 5,000 polls, and nothing after them.
  std::vector<uint8_t> all = codes(link);
  EXPECT_EQ(std::count(all.begin(), all.end(), CMD_GET_STATUS), 5000);
  // One reset plus the 5,000 polls; nothing else may be sent after the time-out.
  EXPECT_EQ(all.size(), 5001u);
  TQ_Shutdown();
}

// The bookkeeping of an earlier session must not reach into this one: the reset clears it, and a
// start-up that goes no further than the image leaves it cleared.
TEST_F(StartupTest, ResetClearsTheCounterBookkeeping) {
  for (int c = 0; c < 8; ++c) {
    // Non-zero values that differ by channel, so that a counter missed by the reset cannot pass as
    // cleared.
    state.pulseTotal[c] = state.previousPulseTotal[c] = 0xABCDE0u + c;
    state.firstEdgeTime[c] = 100u + c;
    state.lastEdgeTime[c] = 900u + c;
  }
  driver.defaultStatus = 2;  // the image is refused: no measurement follows the reset
  EXPECT_EQ(start(kDriver), 0);
  // A measurement would store new totals after the reset, and the zeros checked below would then
  // say nothing about the reset itself.
  ASSERT_EQ(driver.requestsWith(CMD_MEASURE).size(), 0u);
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(state.pulseTotal[c], 0u) << c;
    EXPECT_EQ(state.previousPulseTotal[c], 0u) << c;
    EXPECT_EQ(state.firstEdgeTime[c], 0u) << c;
    EXPECT_EQ(state.lastEdgeTime[c], 0u) << c;
  }
}

// Whatever rate the process knew before, a new start-up needs a new one.
TEST_F(StartupTest, StartUpForgetsTheRefreshRate) {
  state.refreshRate = 75.0f;
  ASSERT_EQ(start(kDriver), 1);
  EXPECT_EQ(state.refreshRate, 0.0f);
  float x = 0, y = 0, z = 0;
  EXPECT_EQ(TQ_GetXYZ(10, &x, &y, &z), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_NO_REFRESH_RATE));
}

// With `secondAttempt` the first status request after the image never completes, and the given
// status answers its re-send.
struct ImageStatusCase {
  const char* name;
  uint8_t status;
  bool secondAttempt;
  uint8_t result;
  uint32_t error;
};
// Only status 0 accepts the image. A refusal sets no code of its own, so the start-up can fail
// with last error 0. In the last row the time-out of the first attempt is the code that remains.
const ImageStatusCase kImageStatusCases[] = {
    {"status 0", 0, false, 1, 0},
    {"status 2", 2, false, 0, 0},
    {"status 1", 1, false, 0, 0},
    {"status 2 at the second attempt", 2, true, 0, ERR_TIMEOUT},
};
using ImageStatusTest = Cases<StartupTest, ImageStatusCase>;

TEST_P(ImageStatusTest, StatusAfterTheImage) {
  const ImageStatusCase& c = GetParam();
  // Index of the status request after the image: reset and poll, fifteen reads and 855 pieces come
  // before it, so it is request 872.
  const int finalStatus = 2 + 15 + static_cast<int>(kPieces);
  driver.defaultStatus = c.status;
  if (c.secondAttempt) driver.controlFaults[finalStatus] = IoCompletion::never();
  EXPECT_EQ(start(kDriver), c.result);
  EXPECT_EQ(state.lastError, c.error);
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_EQ(driver.requestsWith(CMD_MEASURE).size(), c.result == 1 ? 1u : 0u);
  TQ_Shutdown();
}

INSTANTIATE_TEST_SUITE_P(, ImageStatusTest, ::testing::ValuesIn(kImageStatusCases), RowName());

TEST_P(StartupLinkTest, FirstMeasurementWithStatusOneFailsTheStartUp) {
  const Link link = GetParam();
  driver.packets.clear();
  // A reply that decodes in full but carries status 1. The start-up has to fail on the status even
  // though the data is good.
  driver.queueMeasure(1, kZeros, kZeros, kTotals);
  serial.replies.clear();
  serial.queueMeasure(1, kZeros, kZeros, kTotals);
  EXPECT_EQ(start(link), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(WARN_DEVICE_STATUS_1));
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_EQ(state.started, 0);
  EXPECT_EQ(info.modelCode, 0xA5A5);
  // The counter bookkeeping of the decoded reply stays.
  EXPECT_EQ(state.previousPulseTotal[0], 11u);
  TQ_Shutdown();
}

TEST_F(StartupTest, UploadWithoutScratchBufferFailsWithCodeEight) {
  // The fifteen calibration reads take one scratch buffer each; the sixteenth is the upload's.
  standin::failHeapAllocations(1, 15);
  EXPECT_EQ(start(kDriver), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(state.lastErrorIsSystem, 1);
  EXPECT_TRUE(driver.requestsWith(CMD_LOAD_CONFIG).empty());
  // The last request is still a calibration read, so the failed allocation stopped the upload
  // before its first piece.
  EXPECT_EQ(driver.requests.back().code(), CMD_EEPROM_READ);
}

TEST_P(StartupLinkTest, StartsAgainAfterShutDownAndAfterAFailure) {
  const Link link = GetParam();
  ASSERT_EQ(start(link), 1);
  TQ_Shutdown();
  prepare();
  ASSERT_EQ(start(link), 1);
  TQ_Shutdown();
  // A failed start-up without shut-down in between.
  prepare();
  // Indexes run on over the whole recording, so size + 3 is the fourth request of the coming
  // start-up. It and the requests after it fail until failFrom is set back to -1.
  driver.failFrom = static_cast<int>(driver.requests.size()) + 3;
  driver.failWith = IoCompletion::fail(1167, 1);
  serial.failFrom = static_cast<int>(serial.requests.size()) + 3;
  serial.failWriteStatus = 0x1234;
  EXPECT_EQ(start(link), 0);
  driver.failFrom = -1;
  serial.failFrom = -1;
  prepare();
  ASSERT_EQ(start(link), 1);
  // Exactly one handle is open over the driver link, so the one left by the failed start-up was
  // closed and not leaked. The serial link holds none.
  EXPECT_EQ(standin::openHandles(), link == kDriver ? 1 : 0);
  TQ_Shutdown();
}

TEST_F(StartupTest, OpenDeviceClosesTheHandleItStillHolds) {
  // Fails from the reset onward, which is after the device was opened. The failed start-up
  // therefore leaves an open handle in the state.
  driver.failFrom = 0;
  driver.failWith = IoCompletion::fail(1167, 1);
  EXPECT_EQ(start(kDriver), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_BAD_REPLY));
  HANDLE held = state.deviceHandle;
  ASSERT_TRUE(hasDevice(held));
  driver.failFrom = -1;
  // Empties the log, so that entry 0 below is the first call of the second start-up.
  standin::clearCalls();
  ASSERT_EQ(start(kDriver), 1);
  // The old handle must be closed before the device is opened again, or it would be lost when the
  // new one is stored.
  EXPECT_EQ(standin::calls()[0], "CloseHandle device");
  EXPECT_EQ(standin::openHandles(), 1);
}

// Each request of a start-up, over each link, made to fail in turn: the start-up fails with the
// code that request's step reports, nothing but re-sends of that request follows it, nothing
// leaks, and a start-up after shut-down succeeds.
enum Fault { kTimeOut, kSystemCode, kWrongSize };
const char* faultName(Fault f) {
  return f == kTimeOut ? "time-out" : f == kSystemCode ? "system code" : "wrong size";
}

// What the sweep should see for one failing request. A false `applies` marks a fault that has no
// meaning for that request, and the sweep skips it.
struct Expected {
  bool applies;
  uint32_t error;
  uint8_t isSystem;
};

constexpr uint32_t kSystemError = 1167;
// Has the same value as WARN_DEVICE_STATUS_1, so the sweep also shows that a host code is not
// mistaken for the instrument's warning.
constexpr int32_t kHostError = 0x20002;

Expected expectedFailure(Link link, Fault fault, uint8_t code, bool firstStatus) {
  bool reads = code == CMD_GET_STATUS || code == CMD_EEPROM_READ || code == CMD_MEASURE;
  if (fault == kWrongSize && !reads) return {false, 0, 0};
  // A status of the host's callbacks is kept as the host gave it, at every step.
  if (link == kSerial && fault == kTimeOut) {
    return {true, static_cast<uint32_t>(FakeSerial::kReadTimedOut), 1};
  }
  if (link == kSerial && fault == kSystemCode) return {true, static_cast<uint32_t>(kHostError), 1};
  if (code == CMD_RESET) return {true, ERR_BAD_REPLY, 0};
  if (code == CMD_GET_STATUS) return {true, firstStatus ? ERR_TIMEOUT : ERR_BAD_REPLY, 0};
  if (fault == kWrongSize) return {true, ERR_BAD_REPLY, 0};
  if (fault == kTimeOut) return {true, ERR_TIMEOUT, 0};
  return {true, kSystemError, 1};
}

// Over one link, with one kind of fault; the requests of the start-up are swept in one case.
class StartupFaultSweep : public StartupTest,
                          public ::testing::WithParamInterface<std::tuple<Link, Fault>> {
 protected:
  // Makes request `k` (and any re-send of it) fail.
  void inject(Link link, Fault fault, int k, uint8_t code) {
    if (link == kDriver) {
      if (fault == kWrongSize && code == CMD_MEASURE) {
        // Over the driver link the measure reply arrives as bulk packets and not with the control
        // request, so the short reply is put in place of the first packet.
        driver.bulkFaults[0] = IoCompletion::now(4);
        return;
      }
      // Stays in force from request k onward, so that a re-send cannot succeed.
      driver.failFrom = k;
      driver.failWith = fault == kTimeOut ? IoCompletion::never()
                        : fault == kSystemCode
                            ? IoCompletion::fail(kSystemError, 1)
                            : IoCompletion::later(code == CMD_GET_STATUS ? 4 : 3, 1);
      return;
    }
    if (fault == kWrongSize) {
      // Each size is wrong for its request, while the frame around it is built normally. The
      // library must therefore reject the length of the payload.
      uint16_t n = code == CMD_GET_STATUS ? 4 : code == CMD_EEPROM_READ ? 3 : 76;
      serial.failFrom = k;
      serial.failReply = FakeSerial::frameReply(Bytes(n, 0));
      return;
    }
    serial.failFrom = k;
    // For a time-out the write itself succeeds with status 0 and no reply follows, so it is the
    // read that runs out of time.
    serial.failWriteStatus = fault == kSystemCode ? kHostError : 0;
  }
  // Undoes each setting that inject() can make on either link, so that the next start-up runs
  // without faults.
  void heal() {
    driver.failFrom = -1;
    driver.bulkFaults.clear();
    serial.failFrom = -1;
    serial.failWriteStatus = 0;
    serial.failReply.clear();
  }
};

TEST_P(StartupFaultSweep, EveryRequestFailingInTurn) {
  const auto [link, fault] = GetParam();
  // The serial sweep runs over the start-up that reads the steady-light sets as well.
  if (link == kSerial) {
    ASSERT_EQ(startAndShutDownOverTheDriver(), 1);
  }
  ASSERT_EQ(start(link), 1);
  // The recording of a good run is the reference: it supplies the positions to fail and the
  // requests expected before each failure.
  const std::vector<Sent> good = sent(link);
  TQ_Shutdown();
  for (int k = 0; k < static_cast<int>(good.size()); ++k) {
    uint8_t code = good[k].code;
    // Request 1 is the poll after the reset. The other status request comes after the image and
    // reports a different code.
    Expected want = expectedFailure(link, fault, code, k == 1);
    if (!want.applies) continue;
    SCOPED_TRACE(std::string(linkName(link)) + ", " + faultName(fault) + ", request " +
                 std::to_string(k));
    // Must come before inject(), because k counts from an empty recording.
    forget();
    prepare();
    std::memset(&info, 0xA5, sizeof info);
    inject(link, fault, k, code);
    ASSERT_EQ(start(link), 0);
    ASSERT_EQ(state.lastError, want.error);
    ASSERT_EQ(state.lastErrorIsSystem, want.isSystem);
    ASSERT_EQ(state.started, 0);
    ASSERT_EQ(info.modelCode, 0xA5A5);
    std::vector<Sent> all = sent(link);
    ASSERT_GT(all.size(), static_cast<size_t>(k));
    // Up to the failing request the run must match the good one exactly.
    ASSERT_TRUE(std::equal(good.begin(), good.begin() + k, all.begin()));
    // From k onward nothing but the same request may appear, so a failure is never followed by the
    // next step.
    for (size_t later = k; later < all.size(); ++later) ASSERT_EQ(all[later], good[k]) << later;
    // Checked before the shut-down, so the failing start-up has to free its own buffers.
    ASSERT_EQ(standin::liveHeapBlocks(), 0);
    TQ_Shutdown();
    heal();
    prepare();
    ASSERT_EQ(start(link), 1);
    TQ_Shutdown();
    ASSERT_EQ(standin::violations(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(, StartupFaultSweep,
                         ::testing::Combine(::testing::Values(kDriver, kSerial),
                                            ::testing::Values(kTimeOut, kSystemCode, kWrongSize)),
                         [](const auto& info) {
                           return caseName(linkName(std::get<0>(info.param)), " ",
                                           faultName(std::get<1>(info.param)));
                         });

}  // namespace
