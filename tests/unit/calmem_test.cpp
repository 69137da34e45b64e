// Calibration memory over the driver link: chunked block reads, byte and word reads, the guarded
// write, the loading of the calibration sets and the two byte-access exports.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "calmem/calmem.h"
#include "link/link.h"
#include "support/fake_serial.h"
#include "support/library_fixture.h"
#include "support/param_cases.h"

namespace {

using standin::IoCompletion;
using testing_support::caseName;
using testing_support::Cases;
using testing_support::FakeInstrument;
using testing_support::FakeSerial;
using testing_support::RowName;
using testing_support::operator<<;
using testing_support::SentRequest;
using testing_support::SerialRequest;
using namespace tqsense;

typedef std::vector<std::pair<uint16_t, uint16_t>> Reads;  // (address, bytes) of each request

// The fake instrument's request log is the main evidence in these tests. A test prepares memory,
// calls a library function and compares the addresses and byte counts that reached the fake with
// an expected list, so a read that is missing, extra or out of order fails the comparison.
class CalibrationMemoryTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    openStarted(fake);
    // Multiplying by 7 gives neighbouring bytes different values, and the pattern repeats only
    // after 256 addresses because 7 is odd. A chunk copied 108 bytes off, for example, therefore
    // shows up as a mismatch.
    for (size_t i = 0; i < fake.memory.size(); ++i) fake.memory[i] = static_cast<uint8_t>(i * 7);
  }

  Reads reads() const {
    Reads found;
    for (const SentRequest& r : fake.requestsWith(CMD_EEPROM_READ)) {
      found.emplace_back(r.request.value, r.request.index);
    }
    return found;
  }

  void setVersion(uint16_t version) {
    fake.memory[5] = static_cast<uint8_t>(version >> 8);
    fake.memory[6] = static_cast<uint8_t>(version);
  }

  void store(uint16_t address, std::vector<uint8_t> bytes) {
    std::memcpy(&fake.memory[address], bytes.data(), bytes.size());
  }

  static bool allZero(const CalibrationSet set) {
    for (int r = 0; r < 3; ++r) {
      for (int j = 0; j < 9; ++j) {
        // Negative zero compares equal to 0.0f, so the sign bit is tested as well; a set passes
        // only with positive zeros throughout.
        if (set[r][j] != 0.0f || std::signbit(set[r][j])) return false;
      }
    }
    return true;
  }

  FakeInstrument fake;
};

// A row is nine 4-byte values, hence 36 bytes, and a set is three rows: one starts at 16 and
// continues at 52 and 88, the other at 128, 164 and 200. The last two entries fetch the version,
// one byte per request although 4 bytes are asked for.
const Reads kBaseReads = {{16, 36},  {52, 36},  {88, 36}, {128, 36},
                          {164, 36}, {200, 36}, {5, 4},   {6, 4}};
const Reads kSteadyReads = {{256, 36}, {292, 36}, {328, 36}, {384, 36}, {420, 36}, {456, 36}};

TEST(StoredValueTest, IsABigEndianSingleTakenBitForBit) {
  struct Case {
    uint8_t bytes[4];
    float value;
  } cases[] = {
      {{0x3F, 0x80, 0x00, 0x00}, 1.0f},     {{0xC0, 0x00, 0x00, 0x00}, -2.0f},
      {{0x42, 0xC8, 0x00, 0x00}, 100.0f},   {{0x00, 0x00, 0x00, 0x01}, 1.4e-45f},
      {{0x7F, 0x80, 0x00, 0x00}, INFINITY},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeStoredValue(c.bytes), c.value);
  const uint8_t nan[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  float value = decodeStoredValue(nan);
  // A NaN is unequal even to itself, so the bit pattern is compared; memcpy reads it without
  // breaking the aliasing rules.
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  EXPECT_EQ(bits, 0xFFFFFFFFu);
}

struct VersionCase {
  uint16_t version;
  uint8_t secondaryDevice;
  uint8_t extended;
};
// The rows marked extended have a high byte from 0x02 to 0xFE and a low byte of 2 or 3. The others
// fall outside through a low byte of 1, a high byte of 0x00, 0x01 or 0xFF, or a secondary device.
// 0x0302 appears twice to show that the device alone can turn the extra reads off.
const VersionCase kVersionCases[] = {
    {0x0302, 0, 1}, {0x0202, 0, 1}, {0xFE02, 0, 1}, {0x0203, 0, 1}, {0x0301, 0, 0},
    {0x01FF, 0, 0}, {0xFF02, 0, 0}, {0x0002, 0, 0}, {0x0302, 1, 0}, {0xFFFF, 0, 0},
};
using CalibrationVersionTest = Cases<CalibrationMemoryTest, VersionCase>;

TEST_P(CalibrationVersionTest, LoadReadsTheSteadyLightSetsOnlyWhenTheVersionAndDeviceAllowIt) {
  const VersionCase& c = GetParam();
  setVersion(c.version);
  state.secondaryDevice = c.secondaryDevice;
  // Leftover values are planted in both steady sets so that the zero check below proves
  // loadCalibration clears them when it skips their reads.
  state.steadyMatrix[2][8] = 5.0f;
  state.steadyCorrection[0][0] = -1.0f;
  ASSERT_EQ(loadCalibration(), 1) << std::hex << c.version;
  Reads expected = kBaseReads;
  if (c.extended) expected.insert(expected.end(), kSteadyReads.begin(), kSteadyReads.end());
  expected.emplace_back(8, 8);
  EXPECT_EQ(reads(), expected) << std::hex << c.version;
  EXPECT_EQ(fake.requests.size(), expected.size());
  EXPECT_EQ(state.calibrationVersion, c.version);
  EXPECT_EQ(state.extendedCalibration, c.extended) << std::hex << c.version;
  if (!c.extended) {
    EXPECT_TRUE(allZero(state.steadyMatrix));
    EXPECT_TRUE(allZero(state.steadyCorrection));
  }
}

// Test names must be unique within a suite, and 0x0302 occurs for both devices, so the name
// includes the device as well as the version.
INSTANTIATE_TEST_SUITE_P(, CalibrationVersionTest, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) {
                           char version[8];
                           std::snprintf(version, sizeof version, "%04X", info.param.version);
                           return caseName("version ", version,
                                           info.param.secondaryDevice ? " secondary" : " primary");
                         });

// Addresses follow set start + 36 x row + 4 x column: baseCorrection[2][8] is at 128 + 72 + 32 =
// 232. Cells off the diagonal, such as [1][3], would expose a transposed decode.
TEST_F(CalibrationMemoryTest, LoadDecodesEachSetRowByRow) {
  setVersion(0x0302);
  store(16, {0x3F, 0x80, 0x00, 0x00});                    // baseMatrix[0][0]
  store(52 + 4, {0xC0, 0x00, 0x00, 0x00});                // baseMatrix[1][1]
  store(128 + 36 * 2 + 4 * 8, {0x42, 0xC8, 0x00, 0x00});  // baseCorrection[2][8]
  store(256 + 36 + 4 * 3, {0x40, 0x40, 0x00, 0x00});      // steadyMatrix[1][3]
  store(384 + 4 * 8, {0xBF, 0x00, 0x00, 0x00});           // steadyCorrection[0][8]
  store(8, {'T', 'Q', '-', '0', '0', '4', '2', '7'});
  ASSERT_EQ(loadCalibration(), 1);
  EXPECT_EQ(state.baseMatrix[0][0], 1.0f);
  EXPECT_EQ(state.baseMatrix[1][1], -2.0f);
  EXPECT_EQ(state.baseCorrection[2][8], 100.0f);
  EXPECT_EQ(state.steadyMatrix[1][3], 3.0f);
  EXPECT_EQ(state.steadyCorrection[0][8], -0.5f);
  EXPECT_EQ(0, std::memcmp(state.serialNumber, "TQ-00427", 8));
}

// Memory full of 0xFF is not treated as an error: four such bytes decode to a NaN, and the high
// byte of version 0xFFFF rules out the steady sets. That leaves six row reads, two version bytes
// and the serial number, nine requests in all.
TEST_F(CalibrationMemoryTest, BlankMemoryLoadsNaNsAndSucceeds) {
  fake.memory.fill(0xFF);
  state.secondaryDevice = 0;
  ASSERT_EQ(loadCalibration(), 1);
  EXPECT_EQ(state.calibrationVersion, 0xFFFF);
  EXPECT_EQ(state.extendedCalibration, 0);
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 9; ++j) {
      EXPECT_TRUE(std::isnan(state.baseMatrix[r][j]));
      EXPECT_TRUE(std::isnan(state.baseCorrection[r][j]));
    }
  }
  EXPECT_EQ(fake.requests.size(), 9u);
}

TEST_F(CalibrationMemoryTest, FailedLoadKeepsWhatWasReadAndSendsNothingMore) {
  setVersion(0x0302);
  store(16, {0x3F, 0x80, 0x00, 0x00});
  store(128, {0x3F, 0x80, 0x00, 0x00});
  state.baseCorrection[0][0] = 9.0f;
  state.calibrationVersion = 0x1234;
  // Requests 0 to 2 fetch baseMatrix and 3 to 5 baseCorrection. A failure at 3 leaves the old 9.0
  // in the first correction row, while at 4 that row has already become 1.0. Request 7 is the
  // second version byte, so the version keeps 0x1234; request 8 is the first steady row, by which
  // time 0x0302 is stored.
  struct Case {
    int failing;  // 0-based request that fails
    float correction00;
    uint16_t version;
  } cases[] = {{3, 9.0f, 0x1234}, {4, 1.0f, 0x1234}, {7, 1.0f, 0x1234}, {8, 1.0f, 0x0302}};
  for (const Case& c : cases) {
    fake.requests.clear();
    fake.controlFaults = {{c.failing, IoCompletion::fail(31)}};
    state.baseCorrection[0][0] = 9.0f;
    state.calibrationVersion = 0x1234;
    EXPECT_EQ(loadCalibration(), 0) << c.failing;
    EXPECT_EQ(state.lastError, 31u);
    EXPECT_EQ(state.lastErrorIsSystem, 1);
    EXPECT_EQ(fake.requests.size(), static_cast<size_t>(c.failing + 1));
    EXPECT_EQ(state.baseMatrix[0][0], 1.0f);
    EXPECT_EQ(state.baseCorrection[0][0], c.correction00) << c.failing;
    EXPECT_EQ(state.calibrationVersion, c.version) << c.failing;
  }
}

// The scratch buffer is the length rounded up to whole 8-byte units.
TEST_F(CalibrationMemoryTest, BlockReadGoesInChunksOfAtMost108Bytes) {
  // 250 bytes split into 108 + 108 + 34, and the chunk addresses grow by 0x6C: 0x0200, 0x026C,
  // 0x02D8. In the wrapping row 0xFFEC + 0x6C is 0x10058, which 16 bits cut to 0x0058. For the
  // scratch buffer, 250 becomes 256 and 109 becomes 112.
  struct Case {
    uint16_t address;
    uint16_t length;
    Reads expected;
    size_t scratch;
  } cases[] = {
      {0x0200, 250, {{0x0200, 108}, {0x026C, 108}, {0x02D8, 34}}, 256},
      {0xFF80, 250, {{0xFF80, 108}, {0xFFEC, 108}, {0x0058, 34}}, 256},  // wraps at 65,536
      {0x0010, 108, {{0x0010, 108}}, 112},
      {0x0010, 109, {{0x0010, 108}, {0x007C, 1}}, 112},
      {0x0010, 36, {{0x0010, 36}}, 40},
      {0x0008, 8, {{0x0008, 8}}, 8},
      {0x0005, 4, {{0x0005, 4}}, 8},
      {0x0005, 1, {{0x0005, 1}}, 8},
  };
  for (const Case& c : cases) {
    fake.requests.clear();
    std::vector<uint8_t> destination(c.length, 0);
    ASSERT_EQ(readCalibrationBlock(c.address, c.length, destination.data()), 1);
    EXPECT_EQ(reads(), c.expected) << c.address;
    ASSERT_FALSE(standin::heapAllocationSizes().empty());
    EXPECT_EQ(standin::heapAllocationSizes().back(), c.scratch) << c.length;
    for (uint16_t i = 0; i < c.length; ++i) {
      ASSERT_EQ(destination[i], fake.memory[(c.address + i) & 0xFFFF]) << c.address << "+" << i;
    }
  }
  // Eight cases make eight allocations, so one scratch buffer serves all chunks of a read; a
  // buffer per chunk would raise the total.
  EXPECT_EQ(standin::heapAllocations(), 8);
}

struct FailedChunkCase {
  const char* name;
  IoCompletion second;
  uint32_t error;
  uint8_t isSystem;
};
// The request failure passes on the system code with the flag set. The short reply, 100 bytes
// where 108 were asked for, succeeds at the driver and is turned down by the library, hence the
// library's own code and a clear flag.
const FailedChunkCase kFailedChunkCases[] = {
    {"request fails", IoCompletion::fail(1167), 1167, 1},
    {"chunk arrives short", IoCompletion::now(100), ERR_BAD_REPLY, 0},
};
using FailedChunkTest = Cases<CalibrationMemoryTest, FailedChunkCase>;

TEST_P(FailedChunkTest, FailedChunkEndsTheBlockReadWithEarlierChunksCopied) {
  const FailedChunkCase& c = GetParam();
  // Source and destination get different fill values, so the comparison shows which bytes were
  // copied: the first 108 become 0x5A and the remaining 142 stay 0xEE, even when 100 bytes of the
  // second chunk did arrive.
  fake.memory.fill(0x5A);
  fake.controlFaults[1] = c.second;
  std::vector<uint8_t> destination(250, 0xEE);
  EXPECT_EQ(readCalibrationBlock(0x0200, 250, destination.data()), 0) << c.name;
  EXPECT_EQ(state.lastError, c.error) << c.name;
  EXPECT_EQ(state.lastErrorIsSystem, c.isSystem) << c.name;
  EXPECT_EQ(fake.requests.size(), 2u) << c.name;
  EXPECT_EQ(std::vector<uint8_t>(destination.begin(), destination.begin() + 108),
            std::vector<uint8_t>(108, 0x5A))
      << c.name;
  EXPECT_EQ(std::vector<uint8_t>(destination.begin() + 108, destination.end()),
            std::vector<uint8_t>(142, 0xEE))
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(, FailedChunkTest, ::testing::ValuesIn(kFailedChunkCases), RowName());

// The result 2 is distinct from 1 for success and 0 for a failed transfer: no request went out.
// With length 0 even the error fields stay as they were, while a missing scratch buffer records
// the system's memory error.
TEST_F(CalibrationMemoryTest, NothingIsReadWithoutLengthOrScratchBuffer) {
  state.lastError = 0x4242;
  state.lastErrorIsSystem = 0;
  uint8_t destination[8] = {};
  EXPECT_EQ(readCalibrationBlock(16, 0, destination), 2);
  EXPECT_EQ(state.lastError, 0x4242u);
  EXPECT_EQ(standin::heapAllocations(), 0);

  standin::failHeapAllocations(1);
  EXPECT_EQ(readCalibrationBlock(16, 8, destination), 2);
  EXPECT_EQ(state.lastError, 8u);  // ERROR_NOT_ENOUGH_MEMORY
  EXPECT_EQ(state.lastErrorIsSystem, 1);
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(destination[0], 0);
}

TEST_F(CalibrationMemoryTest, WordReadsTwoBytesMostSignificantFirst) {
  store(5, {0x03, 0x02});
  uint16_t word = 0;
  ASSERT_EQ(readCalibrationWord(5, &word), 1);
  EXPECT_EQ(word, 0x0302);
  EXPECT_EQ(reads(), (Reads{{5, 4}, {6, 4}}));

  fake.requests.clear();
  fake.controlFaults[0] = IoCompletion::fail(5);
  word = 0xABCD;
  EXPECT_EQ(readCalibrationWord(5, &word), 0);
  EXPECT_EQ(word, 0xABCD);
  EXPECT_EQ(fake.requests.size(), 1u);
}

// Writing one byte takes two requests: a read of the byte at address + 1, then a write that
// repeats that byte next to the new one. The neighbour's address wraps in 16 bits, so 0xFFFF is
// paired with 0x0000.
TEST_F(CalibrationMemoryTest, GuardedWriteCarriesTheNeighbourAndAChecksum) {
  struct Case {
    uint16_t address;
    uint16_t neighbour;
  } cases[] = {{0x0010, 0x0011}, {0x1234, 0x1235}, {0xFFFF, 0x0000}};
  for (const Case& c : cases) {
    fake.requests.clear();
    ASSERT_EQ(writeCalibrationByte(c.address, 0xA7), 1) << c.address;
    ASSERT_EQ(fake.requests.size(), 2u);
    EXPECT_EQ(reads(), (Reads{{c.neighbour, 4}}));
    const SentRequest& write = fake.requests[1];
    EXPECT_EQ(write.code(), CMD_EEPROM_WRITE);
    EXPECT_EQ(write.request.direction, kHostToDevice);
    EXPECT_EQ(write.request.value, c.address);
    EXPECT_EQ(write.request.index, 0);
    const std::vector<uint8_t>& p = write.data;
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[0], 'T');
    EXPECT_EQ(p[1], 'Q');
    EXPECT_EQ(p[2], 0xA7);
    EXPECT_EQ(p[3], fake.memory[c.neighbour]);
    EXPECT_EQ(p[4], 'W');
    EXPECT_EQ(p[5], 'R');
    // The last two bytes are chosen so that the address, the six bytes before them and the 16-bit
    // value they form add up to 0 modulo 65,536. For address 0x0010 the neighbour holds 17 x 7 =
    // 119, the sum is 16 + 84 + 81 + 167 + 119 + 87 + 82 = 636, and the checksum is 64,900, or
    // 0xFD84.
    uint32_t sum = c.address + ((p[6] << 8) | p[7]);
    for (int i = 0; i < 6; ++i) sum += p[i];
    EXPECT_EQ(sum % 65536, 0u) << c.address;
  }
}

TEST_F(CalibrationMemoryTest, NoWriteIsSentWhenTheNeighbourCannotBeRead) {
  fake.controlFaults[0] = IoCompletion::fail(1167);
  EXPECT_EQ(writeCalibrationByte(0x20, 1), 0);
  EXPECT_EQ(state.lastError, 1167u);
  EXPECT_TRUE(fake.requestsWith(CMD_EEPROM_WRITE).empty());

  standin::failHeapAllocations(1);
  EXPECT_EQ(writeCalibrationByte(0x20, 1), 2);
  EXPECT_TRUE(fake.requestsWith(CMD_EEPROM_WRITE).empty());
}

// The first call breaks both rules at once, so the error it leaves reveals that the started check
// comes before the pointer check.
TEST_F(CalibrationMemoryTest, ExportsCheckStartedThenPointer) {
  state.started = 0;
  uint8_t value = 0x33;
  EXPECT_EQ(TQ_ReadEEPROM(5, nullptr), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_NOT_STARTED));
  EXPECT_EQ(TQ_WriteEEPROM(5, 1), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_NOT_STARTED));
  state.started = 1;
  state.lastErrorIsSystem = 1;
  EXPECT_EQ(TQ_ReadEEPROM(5, nullptr), 0);
  EXPECT_EQ(state.lastError, static_cast<uint32_t>(ERR_BAD_ARGUMENT));
  EXPECT_EQ(state.lastErrorIsSystem, 0);
  EXPECT_TRUE(fake.requests.empty());
  EXPECT_EQ(value, 0x33);
}

TEST_F(CalibrationMemoryTest, ExportsReadAndWriteSingleBytes) {
  uint8_t value = 0;
  ASSERT_EQ(TQ_ReadEEPROM(0x0123, &value), 1);
  EXPECT_EQ(value, fake.memory[0x0123]);
  EXPECT_EQ(reads(), (Reads{{0x0123, 4}}));

  fake.requests.clear();
  EXPECT_EQ(TQ_WriteEEPROM(0x0040, 0x99), 1);
  EXPECT_EQ(fake.requestsWith(CMD_EEPROM_WRITE).size(), 1u);

  standin::failHeapAllocations(1);
  value = 0x44;
  EXPECT_EQ(TQ_ReadEEPROM(0x0123, &value), 2);
  EXPECT_EQ(value, 0x44);
}

// Over the serial link every calibration request carries the address shifted by 0x1F00, once.
class SerialCalibrationMemoryTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    serialStarted(serial);
  }

  Reads reads() const {
    Reads found;
    for (const SerialRequest& r : serial.requestsWith(CMD_EEPROM_READ)) {
      found.emplace_back(r.value, r.index);
    }
    return found;
  }

  FakeSerial serial;
};

TEST_F(SerialCalibrationMemoryTest, LoadAsksForShiftedAddresses) {
  serial.memory[0x1F05] = 0x03;
  serial.memory[0x1F06] = 0x02;
  state.secondaryDevice = 0;
  ASSERT_EQ(loadCalibration(), 1);
  Reads expected;
  for (const auto& read : kBaseReads) expected.emplace_back(read.first + 0x1F00, read.second);
  for (const auto& read : kSteadyReads) expected.emplace_back(read.first + 0x1F00, read.second);
  expected.emplace_back(0x1F08, 8);
  EXPECT_EQ(reads(), expected);
  EXPECT_EQ(state.calibrationVersion, 0x0302);
}

TEST_F(SerialCalibrationMemoryTest, ByteAccessAndGuardedWriteUseTheShiftedAddress) {
  serial.memory[0x1F05] = 0x42;
  serial.memory[0x1F41] = 0x17;
  uint8_t value = 0;
  ASSERT_EQ(TQ_ReadEEPROM(5, &value), 1);
  EXPECT_EQ(value, 0x42);
  EXPECT_EQ(reads(), (Reads{{0x1F05, 4}}));

  serial.requests.clear();
  ASSERT_EQ(TQ_WriteEEPROM(0x40, 0x99), 1);
  EXPECT_EQ(reads(), (Reads{{0x1F41, 4}}));
  std::vector<SerialRequest> writes = serial.requestsWith(CMD_EEPROM_WRITE);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].value, 0x1F40);
  const std::vector<uint8_t>& p = writes[0].data;
  ASSERT_EQ(p.size(), 8u);
  EXPECT_EQ(p[2], 0x99);
  EXPECT_EQ(p[3], 0x17);
  // The checksum covers the shifted address that is sent, 0x1F40. Computing it from 0x40 would
  // leave the sum off by 0x1F00.
  uint32_t sum = 0x1F40 + ((p[6] << 8) | p[7]);
  for (int i = 0; i < 6; ++i) sum += p[i];
  EXPECT_EQ(sum % 65536, 0u);
}

}  // namespace
