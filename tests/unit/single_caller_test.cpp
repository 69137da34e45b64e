// One call of the library at a time: an export called while another runs, from inside one of the
// host's serial callbacks or from another thread, is refused with ERROR_BUSY and changes nothing
// else, and the running call goes on as if nothing had happened.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/fake_serial.h"
#include "support/library_fixture.h"
#include "support/param_cases.h"

namespace {

using testing_support::FakeSerial;
using namespace tqsense;

constexpr uint32_t kBusy = 170;  // ERROR_BUSY

// Everything an export could write, filled with a pattern before the refused call.
struct Outputs {
  DeviceInfo info;
  float rate, x, y, z;
  uint32_t counts[8], ticks[8], count;
  uint8_t byte;
};

struct Export {
  const char* name;
  uint8_t (*call)(Outputs&, SerialCallbacks*);
};
const Export kExports[] = {
    {"TQ_Startup", [](Outputs& o, SerialCallbacks*) { return TQ_Startup(&o.info); }},
    {"TQ_StartupComm",
     [](Outputs& o, SerialCallbacks* line) { return TQ_StartupComm(&o.info, line); }},
    {"TQ_Shutdown",
     [](Outputs&, SerialCallbacks*) {
       TQ_Shutdown();
       return uint8_t{0};
     }},
    {"TQ_GetRefreshRate", [](Outputs& o, SerialCallbacks*) { return TQ_GetRefreshRate(&o.rate); }},
    {"TQ_GetXYZEx",
     [](Outputs& o, SerialCallbacks*) { return TQ_GetXYZEx(1, &o.x, &o.y, &o.z, 0); }},
    {"TQ_GetXYZ", [](Outputs& o, SerialCallbacks*) { return TQ_GetXYZ(1, &o.x, &o.y, &o.z); }},
    {"TQ_GetReadings",
     [](Outputs& o, SerialCallbacks*) { return TQ_GetReadings(500, o.counts, o.ticks, 1); }},
    {"TQ_GetRawUnfiltered",
     [](Outputs& o, SerialCallbacks*) { return TQ_GetRawUnfiltered(1, &o.count); }},
    {"TQ_ReadEEPROM", [](Outputs& o, SerialCallbacks*) { return TQ_ReadEEPROM(0, &o.byte); }},
    {"TQ_WriteEEPROM", [](Outputs&, SerialCallbacks*) { return TQ_WriteEEPROM(0, 0x42); }},
};
const char* const kCallbacks[] = {"before", "write", "read"};

// What a refused call did, seen from where it was made.
struct Refusal {
  bool made = false;
  uint8_t result = 0xFF;
  uint32_t error = 0;
  uint8_t isSystem = 0;
  bool stateUnchanged = false;
  bool outputsUnchanged = false;
  size_t requestsDuring = 0;
};

class SingleCallerTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    serialStarted(fake);
    state.refreshRate = 60.0f;
    fake.memory[0x1F00 + 600] = 0x5A;
  }

  // Calls `which` and records what it did; nothing in the state may change, the running call's
  // recorded code neither.
  Refusal refuse(const Export& which) {
    Refusal r;
    r.made = true;
    InstrumentState before;
    std::memcpy(&before, &state, sizeof state);
    Outputs outputs;
    std::memset(&outputs, 0xA5, sizeof outputs);
    Outputs pattern;
    std::memcpy(&pattern, &outputs, sizeof outputs);
    size_t requests = fake.requests.size();
    r.result = which.call(outputs, &fake.callbacks);
    r.error = TQ_GetDetailedError(&r.isSystem);
    r.requestsDuring = fake.requests.size() - requests;
    InstrumentState after;
    std::memcpy(&after, &state, sizeof state);
    r.stateUnchanged = std::memcmp(&after, &before, sizeof before) == 0;
    r.outputsUnchanged = std::memcmp(&outputs, &pattern, sizeof outputs) == 0;
    return r;
  }

  void expectRefused(const Refusal& r, const std::string& what) {
    ASSERT_TRUE(r.made) << what;
    EXPECT_EQ(r.result, 0) << what;
    EXPECT_EQ(r.error, kBusy) << what;
    EXPECT_EQ(r.isSystem, 1) << what;
    EXPECT_TRUE(r.stateUnchanged) << what;
    EXPECT_TRUE(r.outputsUnchanged) << what;
    EXPECT_EQ(r.requestsDuring, 0u) << what;
  }

  FakeSerial fake;
};

using NestedCallTest =
    testing_support::Cases<SingleCallerTest, std::tuple<const char*, const Export*>>;

TEST_P(NestedCallTest, CallFromAHostCallbackIsRefusedAndTheRunningCallGoesOn) {
  std::string callback = std::get<0>(GetParam());
  const Export& nested = *std::get<1>(GetParam());
  Refusal refusal;
  fake.inside = [&](const std::string& in) {
    if (in == callback && !refusal.made) refusal = refuse(nested);
  };
  uint8_t value = 0;
  EXPECT_EQ(TQ_ReadEEPROM(600, &value), 1);
  expectRefused(refusal, nested.name);
  uint8_t isSystem = 1;
  EXPECT_EQ(TQ_GetDetailedError(&isSystem), 0u) << "the running call's code, not the refusal";
  EXPECT_EQ(isSystem, 0);
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(state.started, 1);

  // The refusal ended with the call it was made in.
  fake.inside = nullptr;
  EXPECT_EQ(TQ_ReadEEPROM(600, &value), 1);
}

INSTANTIATE_TEST_SUITE_P(, NestedCallTest,
                         ::testing::Combine(::testing::ValuesIn(kCallbacks),
                                            ::testing::Range(&kExports[0], std::end(kExports))),
                         [](const auto& info) {
                           return testing_support::caseName(std::get<1>(info.param)->name, " in ",
                                                            std::get<0>(info.param));
                         });

TEST_F(SingleCallerTest, CallFromAnotherThreadIsRefusedWhileACallRuns) {
  uint8_t result = 0xFF;
  uint32_t error = 0;
  uint8_t isSystem = 0;
  uint8_t other = 0xEE;
  fake.inside = [&](const std::string& in) {
    if (in != "read" || result != 0xFF) return;
    std::thread second([&] {
      result = TQ_ReadEEPROM(600, &other);
      error = TQ_GetDetailedError(&isSystem);
    });
    second.join();
  };
  uint8_t value = 0;
  EXPECT_EQ(TQ_ReadEEPROM(600, &value), 1);
  EXPECT_EQ(value, 0x5A);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, kBusy);
  EXPECT_EQ(isSystem, 1);
  EXPECT_EQ(TQ_GetDetailedError(&isSystem), 0u) << "the refusal is the other thread's";
  EXPECT_EQ(isSystem, 0);
  EXPECT_EQ(other, 0xEE);
  EXPECT_EQ(fake.requests.size(), 1u);

  // Once the first call has ended, the other thread is served.
  std::thread later([&] { result = TQ_ReadEEPROM(600, &other); });
  later.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(other, 0x5A);
}

// Refused by their own checks (or, for TQ_Startup, by the missing device object), the exports end
// their calls on the way out too.
TEST_F(SingleCallerTest, EveryWayOutOfAnExportEndsTheCall) {
  state.started = 0;
  Outputs outputs{};
  for (const Export& e : kExports) {
    e.call(outputs, nullptr);
    uint8_t value = 0;
    EXPECT_EQ(TQ_ReadEEPROM(600, &value), 0) << e.name;
    EXPECT_EQ(TQ_GetDetailedError(nullptr), static_cast<uint32_t>(ERR_NOT_STARTED)) << e.name;
  }
}

}  // namespace
