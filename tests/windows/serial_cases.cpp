// The serial path: the DLL started over TQ_StartupComm with the simulated instrument's cdecl
// callbacks, then refresh rate, X, Y, Z, an EEPROM round trip and shut-down.
#include <array>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cases.h"
#include "check.h"
#include "display_checks.h"
#include "tqsim/simulator.h"

#if !defined(_WIN64)
extern "C" uint32_t calleePoppedBytes(const void* fn, const uint32_t* args, uint32_t count);
#endif

namespace wintest {
namespace {

// A calibration-memory address that nothing in the library uses.
constexpr uint16_t kFreeAddress = 600;

#if !defined(_WIN64)
// Calls the simulator's callbacks the way the DLL does and checks that they leave their arguments
// on the stack; with nothing pending readBytes times out at once in virtual time.
void checkCallbacksAreCdecl(tqsim::Simulator& sim, SerialCallbacks* callbacks) {
  uint8_t buffer[4] = {};
  int32_t count = 1;
  int32_t length = 0;
  const uint32_t readArgs[4] = {reinterpret_cast<uint32_t>(buffer),
                                reinterpret_cast<uint32_t>(&count), 0, 0};
  const uint32_t writeArgs[2] = {reinterpret_cast<uint32_t>(buffer),
                                 reinterpret_cast<uint32_t>(&length)};
  WT_CHECK_EQ(calleePoppedBytes(reinterpret_cast<const void*>(callbacks->readBytes), readArgs, 4),
              0);
  WT_CHECK_EQ(calleePoppedBytes(reinterpret_cast<const void*>(callbacks->writeBytes), writeArgs, 2),
              0);
  sim.discardSerial();
}
#endif

}  // namespace

void runSerialCases(Library& l) {
  if (!l.complete()) {
    runCase("serial path: all exports present",
            [] { wintest::fail(__FILE__, __LINE__, "the serial path needs all eleven exports"); });
    return;
  }
  // 120 Hz, so that a measured rate cannot be mistaken for the 60 Hz default.
  auto sim = tqsim::Simulator::create("modulated-120");
  if (sim == nullptr) {
    runCase("serial path: the simulator has the preset modulated-120",
            [] { wintest::fail(__FILE__, __LINE__, "preset modulated-120"); });
    return;
  }
  SerialCallbacks* callbacks = sim->serialCallbacks();

  runCase("the simulator's SerialCallbacks record: its size here, cdecl functions", [&] {
    WT_CHECK_EQ(callbacks->structSize, kCallbacksSize);
    WT_CHECK(callbacks->beforeRequest && callbacks->readBytes && callbacks->writeBytes);
#if !defined(_WIN64)
    checkCallbacksAreCdecl(*sim, callbacks);
#endif
  });

  runCase("TQ_StartupComm with the simulator: result 1 and the DeviceInfo record", [&] {
    DeviceInfo info;
    std::memset(&info, 0xA5, sizeof info);
    WT_CHECK_EQ(l.startupComm(&info, callbacks), 1);
    checkError(l, 0, 0);
    // No driver start-up in this load: the secondary model code.
    WT_CHECK_EQ(info.modelCode, 769);
    WT_CHECK_EQ(info.calibrationVersion, tqsim::kCalibrationVersion);
    std::array<uint8_t, 8> serial = sim->serialNumber();
    WT_CHECK(std::memcmp(info.serialNumber, serial.data(), serial.size()) == 0);
    // Started now: a second start-up is refused with the warning.
    WT_CHECK_EQ(l.startupComm(&info, callbacks), 0);
    checkError(l, WARN_ALREADY_STARTED, 0);
  });

  runCase("refresh rate, then X, Y, Z of modulated-120", [&] {
    float x = 0, y = 0, z = 0;
    WT_CHECK_EQ(l.getXYZ(20, &x, &y, &z), 0);
    checkError(l, ERR_NO_REFRESH_RATE, 0);
    checkRefreshRate(l, sim->display());
    checkMeasuresPreset(l, sim->display());
  });

  runCase("EEPROM: a byte written reads back, its neighbour is kept", [&] {
    uint8_t before = 0;
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &before), 1);
    WT_CHECK_EQ(before, sim->memory(kFreeAddress));
    uint8_t neighbour = sim->memory(kFreeAddress + 1);
    uint8_t value = static_cast<uint8_t>(~before);
    WT_CHECK_EQ(l.writeEEPROM(kFreeAddress, value), 1);
    uint8_t after = 0;
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &after), 1);
    WT_CHECK_EQ(after, value);
    WT_CHECK_EQ(sim->memory(kFreeAddress), value);
    WT_CHECK_EQ(sim->memory(kFreeAddress + 1), neighbour);
  });

  runCase("TQ_Shutdown over the serial link closes nothing and keeps lastError", [&] {
    WT_CHECK_EQ(l.readEEPROM(0, nullptr), 0);
    checkError(l, ERR_BAD_ARGUMENT, 0);
    l.shutdown();
    checkError(l, ERR_BAD_ARGUMENT, 0);
    float x = 0, y = 0, z = 0;
    WT_CHECK_EQ(l.getXYZ(20, &x, &y, &z), 0);
    checkError(l, ERR_NOT_STARTED, 0);
  });

  // Start-up again after shut-down, on a saturated colour and on steady light.
  for (const char* preset : {"blue-primary", "steady-white"}) {
    char name[96];
    std::snprintf(name, sizeof name, "start-up again on %s: refresh rate, X, Y, Z", preset);
    runCase(name, [&] {
      auto other = tqsim::Simulator::create(preset);
      WT_CHECK(other != nullptr);
      if (other == nullptr) return;
      DeviceInfo info = {};
      WT_CHECK_EQ(l.startupComm(&info, other->serialCallbacks()), 1);
      checkRefreshRate(l, other->display());
      checkMeasuresPreset(l, other->display());
      l.shutdown();
    });
  }
}

}  // namespace wintest
