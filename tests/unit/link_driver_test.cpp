// The request record, parameter packing and the driver link's attempts, time-outs and errors.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "link/link.h"
#include "support/library_fixture.h"
#include "support/param_cases.h"

namespace {

using standin::IoCompletion;
using testing_support::Cases;
using testing_support::FakeInstrument;
using testing_support::RowName;
using testing_support::operator<<;
using namespace tqsense;

// 0x123456 is stored as the bytes 12 34 56 00, which a little-endian processor reads back as value
// 0x3412 and index 0x0056. Bits above the low 24 are dropped, so 0x1000000 packs to zero.
TEST(ControlRequestTest, PacksTwentyFourBitParametersMostSignificantByteFirst) {
  struct Case {
    uint32_t p;
    uint16_t value;
    uint16_t index;
  } cases[] = {
      {0x123456, 0x3412, 0x0056},
      {500, 0x0100, 0x00F4},
      {0xFFFFFF, 0xFFFF, 0x00FF},
      {0x1000000, 0, 0},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    ControlRequest r = makeRequest(kHostToDevice, CMD_MEASURE, 0, 0);
    setParameter24(r, c.p);
    EXPECT_EQ(r.value, c.value) << std::hex << c.p;
    EXPECT_EQ(r.index, c.index) << std::hex << c.p;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(bytes[6], (c.p >> 16) & 0xFF);
    EXPECT_EQ(bytes[7], (c.p >> 8) & 0xFF);
    EXPECT_EQ(bytes[8], c.p & 0xFF);
    EXPECT_EQ(bytes[9], 0);
    EXPECT_EQ(parameter24(r), c.p & 0xFFFFFF);
  }
}

// Only the low 16 bits count: 0x5678 becomes 0x7856 and the upper half is dropped.
TEST(ControlRequestTest, SwapsBytes) {
  EXPECT_EQ(swapBytes16(0x12345678), 0x7856);
}

// The value 0x1F05 lies low byte first at offset 6 and the count 4 at offset 8, the same places
// the packed parameter uses.
TEST(ControlRequestTest, LaysOutTheRecordAsTheDriverReadsIt) {
  ControlRequest r = makeRequest(kDeviceToHost, CMD_EEPROM_READ, 0x1F05, 4);
  const uint8_t expected[10] = {1, 2, 0, 0, 0xC4, 0, 0x05, 0x1F, 0x04, 0x00};
  EXPECT_EQ(0, std::memcmp(&r, expected, sizeof expected));
}

class DriverLinkTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    openStarted(fake);
  }

  uint8_t sendReset(uint32_t* bytes) {
    ControlRequest r = makeRequest(kHostToDevice, CMD_RESET, 0, 0);
    return controlTransfer(state.deviceHandle, &r, nullptr, 0, kRequestTimeoutMs, bytes);
  }

  FakeInstrument fake;
};

const std::vector<std::string> kOneCompletedAttempt = {
    "CreateEventA", "DeviceIoControl 0x222059 = ok 0", "WaitForSingleObject 5000 = 0",
    "GetOverlappedResult wait = 1", "CloseHandle event"};

// After the wait runs out, the request is cancelled and its result waited for before the event is
// closed. The order matters because Windows may still write to the overlapped structure and the
// buffer until the cancelled operation has finished.
const std::vector<std::string> kTimedOutAttempt = {
    "CreateEventA", "DeviceIoControl 0x222059 = pending", "WaitForSingleObject 5000 = 258",
    "CancelIo",     "GetOverlappedResult wait = 0 (995)", "CloseHandle event"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(DriverLinkTest, CompletedRequestIsOneAttempt) {
  // Starts at 99 so that the 0 expected later shows the byte count was written.
  uint32_t bytes = 99;
  EXPECT_EQ(sendReset(&bytes), 1);
  EXPECT_EQ(standin::calls(), kOneCompletedAttempt);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(state.lastError, 0u);
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_TRUE(fake.requests[0].data.empty());
}

// One call makes two attempts of 5,000 ms, which is why the fake clock ends at 10,000.
TEST_F(DriverLinkTest, InstrumentThatNeverAnswersTimesOutTwice) {
  fake.controlFaults[0] = IoCompletion::never();
  fake.controlFaults[1] = IoCompletion::never();
  uint32_t bytes = 0;
  EXPECT_EQ(sendReset(&bytes), 0);
  EXPECT_EQ(standin::calls(), concat(kTimedOutAttempt, kTimedOutAttempt));
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_TIMEOUT));
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_EQ(standin::clockMs(), 10000u);
  EXPECT_EQ(fake.requests.size(), 2u);
}

// A success on the second attempt does not clear the time-out recorded by the first, so a caller
// has to judge by the return value and not by lastError.
TEST_F(DriverLinkTest, SecondAttemptSucceedsAfterTimeOutAndKeepsTheTimeOut) {
  fake.controlFaults[0] = IoCompletion::never();
  uint32_t bytes = 0;
  EXPECT_EQ(sendReset(&bytes), 1);
  EXPECT_EQ(standin::calls(), concat(kTimedOutAttempt, kOneCompletedAttempt));
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_TIMEOUT));
  EXPECT_EQ(state.lastErrorIsSystem, 0);
}

TEST_F(DriverLinkTest, LateCompletionWithinTheTimeOutSucceeds) {
  fake.controlFaults[0] = IoCompletion::later(0, 4999);
  uint32_t bytes = 0;
  EXPECT_EQ(sendReset(&bytes), 1);
  EXPECT_EQ(standin::clockMs(), 4999u);
  EXPECT_EQ(state.lastError, 0u);
  EXPECT_EQ(fake.requests.size(), 1u);
}

struct RefusalCase {
  const char* name;
  std::map<int, IoCompletion> faults;
  uint8_t result;
  uint32_t error;
  uint8_t isSystem;
  size_t sent;
};
// The error kept is that of the latest attempt that failed. Refusal 31 followed by a success
// returns 1 and still leaves 31, while a time-out after a refusal replaces the system code and
// clears the system flag.
const RefusalCase kRefusalCases[] = {
    {"refused twice", {{0, IoCompletion::refuse(31)}, {1, IoCompletion::refuse(22)}}, 0, 22, 1, 2},
    {"refused once", {{0, IoCompletion::refuse(31)}}, 1, 31, 1, 2},
    {"timed out, then refused",
     {{0, IoCompletion::never()}, {1, IoCompletion::refuse(22)}},
     0,
     22,
     1,
     2},
    {"refused, then timed out",
     {{0, IoCompletion::refuse(31)}, {1, IoCompletion::never()}},
     0,
     ERR_TIMEOUT,
     0,
     2},
};
using DriverLinkRefusalTest = Cases<DriverLinkTest, RefusalCase>;

TEST_P(DriverLinkRefusalTest, RefusedRequestIsSentAgainAndReportsTheSystemCode) {
  const RefusalCase& c = GetParam();
  fake.controlFaults = c.faults;
  uint32_t bytes = 0;
  EXPECT_EQ(sendReset(&bytes), c.result);
  EXPECT_EQ(state.lastError, c.error);
  EXPECT_EQ(state.lastErrorIsSystem, c.isSystem);
  EXPECT_EQ(fake.requests.size(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(, DriverLinkRefusalTest, ::testing::ValuesIn(kRefusalCases), RowName());

// No operation is pending after a refusal, so there is nothing to wait for or cancel; the event is
// closed and the second attempt creates its own.
TEST_F(DriverLinkTest, RefusedAttemptClosesItsEventWithoutWaiting) {
  fake.controlFaults[0] = IoCompletion::refuse(31);
  uint32_t bytes = 0;
  sendReset(&bytes);
  std::vector<std::string> refused = {"CreateEventA", "DeviceIoControl 0x222059 = fail (31)",
                                      "CloseHandle event"};
  EXPECT_EQ(standin::calls(), concat(refused, kOneCompletedAttempt));
}

// The driver accepted this request and reported its failure on completion. Unlike a refusal or a
// time-out, that ends the call after one attempt, so the instrument does not get the command
// twice.
TEST_F(DriverLinkTest, CompletedFailureIsNotSentAgain) {
  fake.controlFaults[0] = IoCompletion::fail(1167, 20);
  uint32_t bytes = 0;
  EXPECT_EQ(sendReset(&bytes), 0);
  EXPECT_EQ(standin::calls(),
            (std::vector<std::string>{"CreateEventA", "DeviceIoControl 0x222059 = pending",
                                      "WaitForSingleObject 5000 = 0",
                                      "GetOverlappedResult wait = 0 (1167)", "CloseHandle event"}));
  EXPECT_EQ(state.lastError, 1167u);
  EXPECT_EQ(state.lastErrorIsSystem, 1);
  EXPECT_EQ(fake.requests.size(), 1u);
}

TEST_F(DriverLinkTest, NoDeviceMeansNoKernelCall) {
  // The cast gives both list elements the type HANDLE; a bare nullptr would keep the loop's list
  // from having one element type.
  for (HANDLE h : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    state.lastError = 77;
    state.lastErrorIsSystem = 1;
    ControlRequest r = makeRequest(kHostToDevice, CMD_RESET, 0, 0);
    uint32_t bytes = 0;
    uint8_t packet[8];
    EXPECT_EQ(controlTransfer(h, &r, nullptr, 0, kRequestTimeoutMs, &bytes), 0);
    EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_NOT_STARTED));
    EXPECT_EQ(state.lastErrorIsSystem, 0);
    EXPECT_EQ(bulkRead(h, packet, 8, kRequestTimeoutMs, &bytes), 0);
    EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_NOT_STARTED));
  }
  EXPECT_TRUE(standin::calls().empty());
}

// The fields are cleared once per operation, not once per attempt, which fits with a first
// attempt's time-out surviving a successful second one.
TEST_F(DriverLinkTest, OperationsClearTheErrorFieldsWhenTheyStart) {
  state.lastError = ERR_BAD_REPLY;
  state.lastErrorIsSystem = 1;
  uint32_t bytes = 0;
  EXPECT_EQ(sendReset(&bytes), 1);
  EXPECT_EQ(state.lastError, 0u);
  EXPECT_EQ(state.lastErrorIsSystem, 0);
}

// The same buffer argument serves both ways: a device-to-host request fills it, a host-to-device
// request sends its contents.
TEST_F(DriverLinkTest, DataStagesTravelInBothDirections) {
  fake.memory[0x10] = 0xAB;
  fake.memory[0x11] = 0xCD;
  ControlRequest read = makeRequest(kDeviceToHost, CMD_EEPROM_READ, 0x10, 2);
  uint8_t received[2] = {};
  uint32_t bytes = 0;
  EXPECT_EQ(controlTransfer(state.deviceHandle, &read, received, 2, kRequestTimeoutMs, &bytes), 1);
  EXPECT_EQ(bytes, 2u);
  EXPECT_EQ(received[0], 0xAB);
  EXPECT_EQ(received[1], 0xCD);

  uint8_t piece[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ControlRequest load = makeRequest(kHostToDevice, CMD_LOAD_CONFIG, 0, 0);
  EXPECT_EQ(controlTransfer(state.deviceHandle, &load, piece, 8, kRequestTimeoutMs, &bytes), 1);
  EXPECT_EQ(fake.requests.back().data, std::vector<uint8_t>(piece, piece + 8));
}

// An empty packet counts as a successful read of 0 bytes; whether to read again is left to the
// caller.
TEST_F(DriverLinkTest, BulkReadDeliversPacketsAndEmptyPackets) {
  fake.queuePacket({1, 2, 3, 4, 5, 6, 7, 8});
  fake.queuePacket({});
  uint8_t packet[8] = {};
  uint32_t bytes = 99;
  EXPECT_EQ(bulkRead(state.deviceHandle, packet, 8, 7000, &bytes), 1);
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(packet[7], 8);
  EXPECT_EQ(bulkRead(state.deviceHandle, packet, 8, 7000, &bytes), 1);
  EXPECT_EQ(bytes, 0u);
  // Entry 0 is the creation of the event, so the driver call and its wait are entries 1 and 2.
  EXPECT_EQ(standin::calls()[1], "DeviceIoControl 0x22204E = ok 8");
  EXPECT_EQ(standin::calls()[2], "WaitForSingleObject 7000 = 0");
}

// The time-out passed in applies to each of the two attempts, giving 863,396 ms on the fake clock.
TEST_F(DriverLinkTest, BulkReadTimesOutTwiceWithItsOwnTimeOut) {
  uint8_t packet[8];
  uint32_t bytes = 0;
  EXPECT_EQ(bulkRead(state.deviceHandle, packet, 8, 431698, &bytes), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_TIMEOUT));
  EXPECT_EQ(standin::clockMs(), 2u * 431698u);
  EXPECT_EQ(fake.bulkReads, 2);
}

}  // namespace
