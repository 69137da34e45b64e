// A small C++ host of tqsense, built by tests/host/CMakeLists.txt or by pkg-config. Over the serial
// line given on the command line it measures the refresh rate, X, Y, Z without the quadratic
// correction and the raw readings, and reads the serial number back from calibration memory.
#include <tqsense/tqsense.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "serial_tty.h"

namespace {

constexpr uint16_t kSerialNumberAddress = 8;

// Shuts the instrument down on every way out of main.
struct Session {
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { TQ_Shutdown(); }
};

int failed(const char* what) {
  uint8_t isSystem = 0;
  uint32_t code = TQ_GetDetailedError(&isSystem);
  std::fprintf(stderr, "%s failed: %s code 0x%lx\n", what, isSystem ? "system" : "library",
               static_cast<unsigned long>(code));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host SERIAL-PORT\n");
    return 2;
  }
  SerialCallbacks* line = serial_tty_open(argv[1]);
  if (line == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  DeviceInfo info{};
  if (!TQ_StartupComm(&info, line)) return failed("start-up");
  Session session;

  float rate = 0.0f;
  if (!TQ_GetRefreshRate(&rate)) return failed("refresh rate");
  std::printf("refresh rate %.2f Hz\n", rate);

  float x = 0.0f, y = 0.0f, z = 0.0f;
  if (!TQ_GetXYZEx(20, &x, &y, &z, 0)) return failed("X, Y, Z");
  std::printf("X %.2f  Y %.2f  Z %.2f cd/m^2 without correction\n", x, y, z);

  std::array<uint32_t, 8> counts{}, ticks{};
  if (!TQ_GetReadings(10, counts.data(), ticks.data(), 0)) return failed("readings");
  for (size_t c = 0; c < counts.size(); ++c) {
    std::printf("channel %zu: %lu pulses\n", c, static_cast<unsigned long>(counts[c]));
  }

  std::array<uint8_t, sizeof info.serialNumber> stored{};
  for (uint16_t i = 0; i < stored.size(); ++i) {
    if (TQ_ReadEEPROM(kSerialNumberAddress + i, &stored[i]) != 1) return failed("EEPROM read");
  }
  bool same = std::memcmp(stored.data(), info.serialNumber, stored.size()) == 0;
  std::printf("serial number in calibration memory: %s\n", same ? "as at start-up" : "different");
  return same ? 0 : 1;
}
