// The conversion cases: X, Y, Z of every simulated display at several lengths, with and without
// the correction, printed as the bit patterns of the three floats beside a digest of the bytes the
// instrument sent for that reading. Built for Linux, 32-bit and 64-bit Windows;
// scripts/windows-tests compares the three outputs line by line, so a reading made of the same
// counts must give the same bits on every target.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "tqsense/tqsense.h"
#include "tqsim/simulator.h"

namespace {

SerialCallbacks* simulator = nullptr;
uint32_t digest = 2166136261u;  // FNV-1a over the reply bytes of the current reading

int32_t TQ_CALL beforeRequest() {
  return simulator->beforeRequest();
}

int32_t TQ_CALL readBytes(uint8_t* buffer, int32_t* count, int32_t reserved, float timeout) {
  int32_t status = simulator->readBytes(buffer, count, reserved, timeout);
  if (status == 0) digest = (digest ^ buffer[0]) * 16777619u;
  return status;
}

int32_t TQ_CALL writeBytes(const uint8_t* frame, int32_t* length) {
  return simulator->writeBytes(frame, length);
}

uint32_t bits(float value) {
  uint32_t b;
  std::memcpy(&b, &value, sizeof b);
  return b;
}

// One display: start-up, its refresh rate, then every length with and without the correction.
// Returns false when start-up failed; every other result is printed.
bool printDisplay(const tqsim::Display& display) {
  tqsim::Simulator sim(display);
  simulator = sim.serialCallbacks();
  SerialCallbacks callbacks = {sizeof(SerialCallbacks), beforeRequest, readBytes, writeBytes};
  DeviceInfo info;
  if (!TQ_StartupComm(&info, &callbacks)) return false;
  float rate = 0;
  TQ_GetRefreshRate(&rate);  // steady light gives its warning and 60 Hz
  std::printf("%s rate %08lx\n", display.name.c_str(), static_cast<unsigned long>(bits(rate)));
  for (uint16_t frames : {1, 3, 20, 100, 1007, 65535}) {
    for (uint8_t correction : {0, 1}) {
      float x = 0, y = 0, z = 0;
      digest = 2166136261u;
      uint8_t result = TQ_GetXYZEx(frames, &x, &y, &z, correction);
      std::printf("%s %u %u: result %u, replies %08lx, X %08lx Y %08lx Z %08lx\n",
                  display.name.c_str(), frames, correction, result,
                  static_cast<unsigned long>(digest), static_cast<unsigned long>(bits(x)),
                  static_cast<unsigned long>(bits(y)), static_cast<unsigned long>(bits(z)));
    }
  }
  TQ_Shutdown();
  return true;
}

}  // namespace

int main() {
  int failed = 0;
  for (const tqsim::Display& display : tqsim::presets()) {
    if (!printDisplay(display)) {
      std::printf("%s: start-up failed\n", display.name.c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
