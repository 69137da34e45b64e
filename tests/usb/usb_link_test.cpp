// libtqsense.so as a Linux host meets it with the instrument on USB: loaded with dlopen, started
// with TQ_Startup, over real libusb and the usbdevfs calls it makes, which umockdev hands to the
// simulated instrument (usb_instrument.h). On the real clock: a request that gets no answer costs
// its 5 s time-out. Run under umockdev-wrapper.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "tqsense/tqsense.h"
#include "usb_instrument.h"

namespace {

using Clock = std::chrono::steady_clock;
using usbtest::InEndpoint;
using usbtest::UsbFault;
using usbtest::UsbIds;
using usbtest::UsbInstrument;

constexpr UsbIds kPrimaryIds{0x1d6b, 0x7401};
constexpr UsbIds kSecondaryIds{0x1d6b, 0x7402};
constexpr const char* kBothObjects = "1d6b:7401,secondary=1d6b:7402";

struct Exports {
  decltype(&TQ_Startup) startup;
  decltype(&TQ_StartupComm) startupComm;
  decltype(&TQ_Shutdown) shutdown;
  decltype(&TQ_GetDetailedError) detailedError;
  decltype(&TQ_GetRefreshRate) refreshRate;
  decltype(&TQ_GetXYZ) xyz;
  decltype(&TQ_GetReadings) readings;
};

template <typename F>
F lookUp(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) ADD_FAILURE() << name << " not exported";
  return reinterpret_cast<F>(symbol);
}

const Exports& tq() {
  static const Exports exports = [] {
    void* h = dlopen(TQSENSE_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) ADD_FAILURE() << dlerror();
    return Exports{lookUp<decltype(&TQ_Startup)>(h, "TQ_Startup"),
                   lookUp<decltype(&TQ_StartupComm)>(h, "TQ_StartupComm"),
                   lookUp<decltype(&TQ_Shutdown)>(h, "TQ_Shutdown"),
                   lookUp<decltype(&TQ_GetDetailedError)>(h, "TQ_GetDetailedError"),
                   lookUp<decltype(&TQ_GetRefreshRate)>(h, "TQ_GetRefreshRate"),
                   lookUp<decltype(&TQ_GetXYZ)>(h, "TQ_GetXYZ"),
                   lookUp<decltype(&TQ_GetReadings)>(h, "TQ_GetReadings")};
  }();
  return exports;
}

// A result with the code it left, as the host sees them.
struct Outcome {
  uint8_t result;
  uint32_t code;
  uint8_t isSystem;
  bool operator==(const Outcome& o) const {
    return result == o.result && code == o.code && isSystem == o.isSystem;
  }
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << "{result " << int{o.result} << ", code 0x" << std::hex << o.code << std::dec
             << ", system " << int{o.isSystem} << "}";
}

Outcome outcome(uint8_t result) {
  uint8_t isSystem = 0;
  uint32_t code = tq().detailedError(&isSystem);
  return {result, code, isSystem};
}

constexpr Outcome kSuccess{1, 0, 0};
[[maybe_unused]] Outcome systemFailure(uint32_t code) {
  return {0, code, 1};
}

uint32_t bits(float value) {
  uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

// What a host gets from one session: start-up, the refresh rate and one X, Y, Z.
struct Session {
  Outcome startup{};
  DeviceInfo info{};
  Outcome rate{};
  uint32_t rateBits = 0;
  Outcome xyz{};
  uint32_t xyzBits[3] = {};
};

Session runSession(const std::function<uint8_t(DeviceInfo*)>& start) {
  Session s;
  s.startup = outcome(start(&s.info));
  float rate = 0;
  s.rate = outcome(tq().refreshRate(&rate));
  s.rateBits = bits(rate);
  float x = 0, y = 0, z = 0;
  s.xyz = outcome(tq().xyz(20, &x, &y, &z));
  s.xyzBits[0] = bits(x);
  s.xyzBits[1] = bits(y);
  s.xyzBits[2] = bits(z);
  tq().shutdown();
  return s;
}

tqsim::Options exact() {
  tqsim::Options options;
  options.noise = tqsim::Noise::kOff;
  return options;
}

class UsbLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr)
        << "run the tests under umockdev-wrapper";
    testbed_ = umockdev_testbed_new();
    setenv("TQSENSE_USB", kBothObjects, 1);
  }
  void TearDown() override {
    tq().shutdown();
    devices_.clear();
    simulators_.clear();
    if (testbed_ != nullptr) g_object_unref(testbed_);
  }

  // A simulated instrument of `preset` on USB with these IDs, as device `address` of bus 1.
  UsbInstrument& plugIn(UsbIds ids = kPrimaryIds, const std::string& preset = "steady-white",
                        InEndpoint endpoint = InEndpoint::kBulk, int address = 2) {
    simulators_.push_back(tqsim::Simulator::create(preset, exact()));
    devices_.push_back(
        std::make_unique<UsbInstrument>(testbed_, *simulators_.back(), ids, address, endpoint));
    return *devices_.back();
  }

  UMockdevTestbed* testbed_ = nullptr;
  std::vector<std::unique_ptr<tqsim::Simulator>> simulators_;
  std::vector<std::unique_ptr<UsbInstrument>> devices_;
};

// Over USB a host gets, bit for bit, what it gets over the serial link from the same instrument.
struct ParityCase {
  const char* preset;
  InEndpoint endpoint;
};

class UsbParityTest : public UsbLinkTest, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(UsbParityTest, StartupRateAndXyzMatchTheSerialLinkBitForBit) {
  plugIn(kPrimaryIds, GetParam().preset, GetParam().endpoint);
  Session usb = runSession([](DeviceInfo* info) { return tq().startup(info); });

  auto serialSim = tqsim::Simulator::create(GetParam().preset, exact());
  Session serial = runSession(
      [&](DeviceInfo* info) { return tq().startupComm(info, serialSim->serialCallbacks()); });

  EXPECT_EQ(usb.startup, kSuccess);
  EXPECT_EQ(usb.info.modelCode, 0x302);
  EXPECT_EQ(usb.startup, serial.startup);
  EXPECT_EQ(std::memcmp(&usb.info, &serial.info, sizeof usb.info), 0);
  EXPECT_EQ(usb.rate, serial.rate);
  EXPECT_EQ(usb.rateBits, serial.rateBits);
  EXPECT_EQ(usb.xyz, kSuccess);
  EXPECT_EQ(usb.xyz, serial.xyz);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(usb.xyzBits[i], serial.xyzBits[i]) << "XYZ"[i];
}

INSTANTIATE_TEST_SUITE_P(Presets, UsbParityTest,
                         ::testing::Values(ParityCase{"steady-white", InEndpoint::kBulk},
                                           ParityCase{"modulated-120", InEndpoint::kBulk},
                                           ParityCase{"dim-grey-modulated", InEndpoint::kInterrupt},
                                           ParityCase{"pwm-240", InEndpoint::kInterrupt}));

}  // namespace
