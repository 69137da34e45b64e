// Tests of libtqsense.so as a host meets it: loaded with dlopen, reached only through its exports,
// on the real clock, over the serial callbacks of a small scripted instrument that answers at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "tqsense/tqsense.h"

namespace {

using Clock = std::chrono::steady_clock;

// The exports, looked up by name in the shipped library.
struct Exports {
  decltype(&TQ_Startup) startup;
  decltype(&TQ_StartupComm) startupComm;
  decltype(&TQ_Shutdown) shutdown;
  decltype(&TQ_GetDetailedError) detailedError;
  decltype(&TQ_GetReadings) readings;
};

template <typename F>
F lookUp(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) ADD_FAILURE() << name << " not exported";
  return reinterpret_cast<F>(symbol);
}

const Exports& library() {
  static const Exports exports = [] {
    void* handle = dlopen(TQSENSE_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) ADD_FAILURE() << dlerror();
    return Exports{lookUp<decltype(&TQ_Startup)>(handle, "TQ_Startup"),
                   lookUp<decltype(&TQ_StartupComm)>(handle, "TQ_StartupComm"),
                   lookUp<decltype(&TQ_Shutdown)>(handle, "TQ_Shutdown"),
                   lookUp<decltype(&TQ_GetDetailedError)>(handle, "TQ_GetDetailedError"),
                   lookUp<decltype(&TQ_GetReadings)>(handle, "TQ_GetReadings")};
  }();
  return exports;
}

// An instrument at the far end of the serial callbacks. It answers every request at once: status 1
// after a reset (or 2 for ever, when it never gets ready), 0 once the configuration has started
// to arrive, zeroed calibration memory, and measurement replies with status 0.
class ScriptedInstrument {
 public:
  bool neverReady = false;
  // When each request arrived, by code; the last one of each kind.
  std::array<Clock::time_point, 256> lastArrival{};
  std::array<uint32_t, 256> arrivals{};

  ScriptedInstrument() { current = this; }
  ~ScriptedInstrument() { current = nullptr; }

  SerialCallbacks* callbacks() {
    static SerialCallbacks record = {sizeof(SerialCallbacks), beforeRequest, readBytes, writeBytes};
    return &record;
  }

 private:
  static constexpr uint8_t kReset = 0xC7, kStatus = 0xC6, kLoadConfig = 0xC0, kEepromRead = 0xC4;
  static constexpr uint8_t kMeasure = 0xC1, kScanLevels = 0xC2, kMeasurePeriod = 0xC3;
  static inline ScriptedInstrument* current = nullptr;

  uint8_t status_ = 2;
  std::array<uint8_t, 12 + 248> reply_{};
  size_t replyLength_ = 0;
  size_t nextByte_ = 0;

  static int32_t TQ_CALL beforeRequest() { return 0; }

  static int32_t TQ_CALL readBytes(uint8_t* buffer, int32_t*, int32_t, float) {
    ScriptedInstrument& self = *current;
    if (self.nextByte_ == self.replyLength_) return 110;  // nothing more to say
    buffer[0] = self.reply_[self.nextByte_++];
    return 0;
  }

  static int32_t TQ_CALL writeBytes(const uint8_t* frame, int32_t*) {
    ScriptedInstrument& self = *current;
    uint8_t code = frame[3];
    self.lastArrival[code] = Clock::now();
    ++self.arrivals[code];
    uint16_t asked = static_cast<uint16_t>(frame[8] | frame[9] << 8);
    self.answer(code, asked);
    return 0;
  }

  void answer(uint8_t code, uint16_t asked) {
    std::array<uint8_t, 248> data{};
    size_t n = 0;
    switch (code) {
      case kReset:
        status_ = neverReady ? 2 : 1;
        break;
      case kLoadConfig:
        if (!neverReady) status_ = 0;
        break;
      case kStatus:
        n = 8;
        data[0] = status_;
        break;
      case kEepromRead:
        n = asked;
        break;
      case kMeasure:
        n = 80;
        break;
      case kScanLevels:
      case kMeasurePeriod:
        n = 8;
        break;
    }
    size_t at = 0;
    for (uint8_t b : {uint8_t{'R'}, uint8_t{'U'}, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0},
                      uint8_t{0}, uint8_t{0}})
      reply_[at++] = b;
    reply_[at++] = static_cast<uint8_t>(n);
    reply_[at++] = static_cast<uint8_t>(n >> 8);
    for (size_t i = 0; i < n; ++i) reply_[at++] = data[i];
    reply_[at++] = 'P';
    reply_[at++] = 'O';
    replyLength_ = at;
    nextByte_ = 0;
  }
};

uint32_t lastError(uint8_t* isSystem) {
  return library().detailedError(isSystem);
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  pclose(pipe);
  return output;
}

TEST(ShippedLibrary, ExportsTheElevenFunctionsAndContainsNoStandIn) {
  std::string path = TQSENSE_SHARED_LIBRARY;
  std::string exported = run("nm -D --defined-only '" + path + "' | awk '{print $3}'");
  std::set<std::string> names;
  for (size_t at = 0, end; (end = exported.find('\n', at)) != std::string::npos; at = end + 1) {
    names.insert(exported.substr(at, end - at));
  }
  std::set<std::string> eleven = {"TQ_Startup",          "TQ_StartupComm",    "TQ_Shutdown",
                                  "TQ_GetDetailedError", "TQ_GetRefreshRate", "TQ_GetXYZEx",
                                  "TQ_GetXYZ",           "TQ_GetReadings",    "TQ_GetRawUnfiltered",
                                  "TQ_ReadEEPROM",       "TQ_WriteEEPROM"};
  EXPECT_EQ(names, eleven);
  std::string all = run("nm -C '" + path + "'");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.find("standin"), std::string::npos);
  EXPECT_EQ(all.find("DriverModel"), std::string::npos);
}

TEST(ShippedLibrary, DriverStartUpFindsNoDeviceObject) {
  DeviceInfo info{};
  EXPECT_EQ(library().startup(&info), 0);
  uint8_t isSystem = 0;
  EXPECT_EQ(lastError(&isSystem), 2u);
  EXPECT_EQ(isSystem, 1);
  library().shutdown();
  EXPECT_EQ(lastError(&isSystem), static_cast<uint32_t>(ERR_NOT_STARTED));
}

TEST(ShippedLibrary, StartUpPausesHalfASecondBeforeTheFirstMeasurement) {
  ScriptedInstrument instrument;
  DeviceInfo info{};
  ASSERT_EQ(library().startupComm(&info, instrument.callbacks()), 1);
  EXPECT_EQ(instrument.arrivals[0xC1], 1u);
  auto pauseMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     instrument.lastArrival[0xC1] - instrument.lastArrival[0xC6])
                     .count();
  EXPECT_GE(pauseMs, 500);
  library().shutdown();
}

TEST(ShippedLibrary, ResetPollGivesUpAfterFiveSecondsOfTheRealClock) {
  ScriptedInstrument instrument;
  instrument.neverReady = true;
  DeviceInfo info{};
  Clock::time_point begun = Clock::now();
  EXPECT_EQ(library().startupComm(&info, instrument.callbacks()), 0);
  auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
  uint8_t isSystem = 1;
  EXPECT_EQ(lastError(&isSystem), static_cast<uint32_t>(ERR_TIMEOUT));
  EXPECT_EQ(isSystem, 0);
  // The bound is counted in whole milliseconds of the tick count, so it may end just short of 5 s.
  EXPECT_GE(tookMs, 4999);
  EXPECT_LT(tookMs, 8000);
  EXPECT_EQ(instrument.arrivals[0xC0], 0u);  // nothing after the poll

  instrument.neverReady = false;
  EXPECT_EQ(library().startupComm(&info, instrument.callbacks()), 1);
  library().shutdown();
}

// A host that measures for hours, or retries start-up until the instrument is plugged in, must not
// see the process grow.
TEST(ShippedLibrary, LongRunsLeaveTheResidentSizeWhereItWas) {
  constexpr int kWarmUp = 1000;
  constexpr int kRun = 100000;
  ScriptedInstrument instrument;
  DeviceInfo info{};
  ASSERT_EQ(library().startupComm(&info, instrument.callbacks()), 1);
  uint32_t counts[8];
  uint32_t ticks[8];
  auto measure = [&](int times) {
    for (int i = 0; i < times; ++i) ASSERT_EQ(library().readings(500, counts, ticks, 1), 1);
  };
  measure(kWarmUp);
  long measuringBefore = residentKiB();
  measure(kRun);
  long measuringAfter = residentKiB();
  library().shutdown();

  auto failStartUps = [&](int times) {
    for (int i = 0; i < times; ++i) ASSERT_EQ(library().startup(&info), 0);
  };
  failStartUps(kWarmUp);
  long startingBefore = residentKiB();
  failStartUps(kRun);
  long startingAfter = residentKiB();

  std::printf("resident KiB: measurements %ld -> %ld, failed start-ups %ld -> %ld\n",
              measuringBefore, measuringAfter, startingBefore, startingAfter);
  EXPECT_LT(measuringAfter - measuringBefore, 1024);
  EXPECT_LT(startingAfter - startingBefore, 1024);
}

}  // namespace
