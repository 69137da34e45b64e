// Tests of libtqsense.so as a host meets it: loaded with dlopen, reached only through its exports,
// on the real clock, over the serial callbacks of a small scripted instrument that answers at once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "support/instant_serial_instrument.h"
#include "tqsense/tqsense.h"

namespace {

using Clock = std::chrono::steady_clock;

// The exports, looked up by name in the shipped library.
struct Exports {
  // decltype takes the signatures from the public header without referring to the functions, so
  // the test needs no link to the library.
  decltype(&TQ_Startup) startup;
  decltype(&TQ_StartupComm) startupComm;
  decltype(&TQ_Shutdown) shutdown;
  decltype(&TQ_GetDetailedError) detailedError;
  decltype(&TQ_GetReadings) readings;
  decltype(&TQ_ReadEEPROM) readEEPROM;
};

// A missing name is recorded as a test failure and returned as a null pointer; ADD_FAILURE does
// not stop the test.
template <typename F>
F lookUp(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) ADD_FAILURE() << name << " not exported";
  return reinterpret_cast<F>(symbol);
}

// Loads the library at the first call and keeps it loaded for the whole process. Its state
// therefore carries over from test to test, which is why the tests shut it down before they end.
const Exports& library() {
  static const Exports exports = [] {
    // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a test. RTLD_LOCAL keeps
    // the library's symbols out of the lookup of others.
    void* handle = dlopen(TQSENSE_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) ADD_FAILURE() << dlerror();
    return Exports{lookUp<decltype(&TQ_Startup)>(handle, "TQ_Startup"),
                   lookUp<decltype(&TQ_StartupComm)>(handle, "TQ_StartupComm"),
                   lookUp<decltype(&TQ_Shutdown)>(handle, "TQ_Shutdown"),
                   lookUp<decltype(&TQ_GetDetailedError)>(handle, "TQ_GetDetailedError"),
                   lookUp<decltype(&TQ_GetReadings)>(handle, "TQ_GetReadings"),
                   lookUp<decltype(&TQ_ReadEEPROM)>(handle, "TQ_ReadEEPROM")};
  }();
  return exports;
}

using ScriptedInstrument = testing_support::InstantSerialInstrument;

// Milliseconds from the last status request of a start-up to its first measurement.
long startUpPauseMs(const ScriptedInstrument& instrument) {
  // The cast drops fractions, so a pause of 499.9 ms counts as 499 and fails a check for 500.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             instrument.lastArrival[ScriptedInstrument::kMeasure] -
             instrument.lastArrival[ScriptedInstrument::kStatus])
      .count();
}

uint32_t lastError(uint8_t* isSystem) {
  return library().detailedError(isSystem);
}

// The second field of statm is the resident size in pages: 2500 pages of 4096 bytes give 2500 * 4
// = 10000 KiB.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Collects standard output only and ignores the exit status. A command that cannot run yields an
// empty string, so callers must not take empty output for a good answer.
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
  // Each name ends at a newline, which awk prints after every record, so no last name is left over
  // when find returns npos.
  for (size_t at = 0, end; (end = exported.find('\n', at)) != std::string::npos; at = end + 1) {
    names.insert(exported.substr(at, end - at));
  }
  std::set<std::string> eleven = {"TQ_Startup",          "TQ_StartupComm",    "TQ_Shutdown",
                                  "TQ_GetDetailedError", "TQ_GetRefreshRate", "TQ_GetXYZEx",
                                  "TQ_GetXYZ",           "TQ_GetReadings",    "TQ_GetRawUnfiltered",
                                  "TQ_ReadEEPROM",       "TQ_WriteEEPROM"};
  // Comparing whole sets catches an export too many as well as one missing.
  EXPECT_EQ(names, eleven);
  std::string all = run("nm -C '" + path + "'");
  // With an empty listing both searches below would succeed without having looked at anything.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.find("standin"), std::string::npos);
  EXPECT_EQ(all.find("DriverModel"), std::string::npos);
}

// Follows the driver path on POSIX: CreateFileA never opens a device and leaves
// ERROR_FILE_NOT_FOUND, which must reach the host as system code 2.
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
  // Exactly one measurement during start-up means that the last arrival used by startUpPauseMs is
  // also the first.
  EXPECT_EQ(instrument.arrivals[ScriptedInstrument::kMeasure], 1u);
  EXPECT_GE(startUpPauseMs(instrument), 500);
  library().shutdown();
}

// A signal whose handler does not restart interrupted calls, every 50 ms through the pause.
TEST(ShippedLibrary, StartUpPauseLastsHalfASecondThroughSignals) {
  struct sigaction handler = {};
  handler.sa_handler = [](int) {};
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0;
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGALRM, &handler, &previous), 0);
  // The first pair is the repeat interval, the second the delay to the first signal. About ten
  // signals fall into the 500 ms pause; a sleep that ended at the first would last about 50 ms.
  itimerval every50ms = {{0, 50000}, {0, 50000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every50ms, nullptr), 0);

  ScriptedInstrument instrument;
  DeviceInfo info{};
  uint8_t started = library().startupComm(&info, instrument.callbacks());
  // The timer stops before the old handler returns, because the default action of SIGALRM ends the
  // process. Both come before the assertions, since a failed ASSERT leaves the test at once.
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);

  ASSERT_EQ(started, 1);
  EXPECT_GE(startUpPauseMs(instrument), 500);
  library().shutdown();
}

// A host whose serial callback calls back into the library while a request is being read.
namespace nesting {

// The callbacks are plain function pointers without a context argument, so what they share has to
// live at namespace scope.
SerialCallbacks* line = nullptr;
bool active = false;
int refused = 0;
int calls = 0;

// Tries a measurement, a memory read, a start-up and a shut-down from inside the running call. It
// counts as refused only if each of them leaves system code 170, ERROR_BUSY.
void callBack() {
  if (!active) return;
  ++calls;
  uint32_t counts[8] = {};
  uint32_t ticks[8] = {};
  DeviceInfo info{};
  uint8_t byte = 0;
  uint8_t isSystem = 0;
  // The order matters: each detailedError reads the code left by the call just before it. The
  // arguments are valid, so a refusal cannot come from an argument check.
  bool allRefused =
      library().readings(500, counts, ticks, 1) == 0 && library().detailedError(&isSystem) == 170 &&
      isSystem == 1 && library().readEEPROM(0, &byte) == 0 &&
      library().detailedError(nullptr) == 170 && library().startupComm(&info, line) == 0 &&
      library().detailedError(nullptr) == 170;
  // The outcome of the shut-down is judged only by the code read after it.
  library().shutdown();
  if (allRefused && library().detailedError(nullptr) == 170) ++refused;
}

int32_t TQ_CALL beforeRequest() {
  callBack();
  return line->beforeRequest();
}
int32_t TQ_CALL readBytes(uint8_t* buffer, int32_t* count, int32_t reserved, float timeout) {
  callBack();
  return line->readBytes(buffer, count, reserved, timeout);
}
int32_t TQ_CALL writeBytes(const uint8_t* frame, int32_t* length) {
  callBack();
  return line->writeBytes(frame, length);
}

}  // namespace nesting

TEST(ShippedLibrary, CallsFromInsideACallbackAreRefusedAndTheRunningCallGoesOn) {
  ScriptedInstrument instrument;
  nesting::line = instrument.callbacks();
  SerialCallbacks host = {sizeof(SerialCallbacks), nesting::beforeRequest, nesting::readBytes,
                          nesting::writeBytes};
  DeviceInfo info{};
  ASSERT_EQ(library().startupComm(&info, &host), 1);
  uint32_t counts[8] = {};
  uint32_t ticks[8] = {};
  // Armed only after start-up and disarmed right after the measurement, so that the count below
  // covers a single request.
  nesting::active = true;
  uint8_t measured = library().readings(500, counts, ticks, 1);
  nesting::active = false;
  EXPECT_EQ(measured, 1);
  // One request with a reply of 80 data bytes: before, write and 92 reads.
  EXPECT_EQ(nesting::calls, 2 + 92);
  EXPECT_EQ(nesting::refused, nesting::calls);
  // Still started: the nested shut-downs were refused too.
  EXPECT_EQ(library().readings(500, counts, ticks, 1), 1);
  library().shutdown();
}

// An instrument that is never ready keeps start-up polling until its time limit, which must end as
// a library timeout and not as a system error.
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
  // Three seconds of slack allow for a slow or busy machine.
  EXPECT_LT(tookMs, 8000);
  EXPECT_EQ(instrument.arrivals[ScriptedInstrument::kLoadConfig], 0u);  // nothing after the poll

  // The same instrument then starts normally, so the failed attempt must leave nothing behind that
  // blocks the next.
  instrument.neverReady = false;
  EXPECT_EQ(library().startupComm(&info, instrument.callbacks()), 1);
  library().shutdown();
}

// A host that measures for hours, or retries start-up until the instrument is plugged in, must not
// see the process grow.
TEST(ShippedLibrary, LongRunsLeaveTheResidentSizeWhereItWas) {
  // The warm-up lets one-time allocations settle before the first reading of the size. Growth
  // below 1024 KiB over 100000 calls is about 10 bytes a call, so a leak of 16 bytes each, some
  // 1560 KiB, would show.
  constexpr int kWarmUp = 1000;
  constexpr int kRun = 100000;
  ScriptedInstrument instrument;
  DeviceInfo info{};
  ASSERT_EQ(library().startupComm(&info, instrument.callbacks()), 1);
  uint32_t counts[8];
  uint32_t ticks[8];
  auto measure = [&](int times) {
    // A failed ASSERT inside the lambda leaves only the lambda; the test itself goes on.
    for (int i = 0; i < times; ++i) ASSERT_EQ(library().readings(500, counts, ticks, 1), 1);
  };
  measure(kWarmUp);
  long measuringBefore = residentKiB();
  measure(kRun);
  long measuringAfter = residentKiB();
  library().shutdown();

  // These attempts take the driver path, which fails without a device, so they exercise the
  // clean-up after a failed start.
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
