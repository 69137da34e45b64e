// The in-process SerialCallbacks record. The callbacks carry no context, so they serve one
// current instance: the one that asked for the record last.
#include <algorithm>
#include <chrono>
#include <thread>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "simulator_impl.h"

namespace tqsim {
namespace {

Simulator* current = nullptr;

// Lets `micros` pass: on the simulated clock, or really.
void pass(Simulator& sim, uint64_t micros) {
  if (sim.options().time == TimeMode::kVirtual) {
    sim.advanceTo(sim.clockMicros() + micros);
    return;
  }
#if defined(_WIN32)
  Sleep(static_cast<DWORD>((micros + 999) / 1000));
#else
  std::this_thread::sleep_for(std::chrono::microseconds(micros));
#endif
}

// A host flushes what is left on the line before each request.
int32_t TQ_CALL beforeRequest() {
  if (current != nullptr) current->discardSerial();
  return 0;
}

int32_t TQ_CALL readBytes(uint8_t* buffer, int32_t*, int32_t, float timeoutSeconds) {
  if (current == nullptr) return kSerialTimeoutStatus;
  Simulator& sim = *current;
  uint64_t limit = timeoutSeconds > 0.0f ? static_cast<uint64_t>(timeoutSeconds * 1e6) : 0;
  int64_t wait = sim.serialWaitMicros();
  if (wait < 0 || static_cast<uint64_t>(wait) > limit) {
    pass(sim, limit);
    return kSerialTimeoutStatus;
  }
  // In real time the wait may end a little later than the clock said.
  while (sim.serialBytesReady() == 0) {
    pass(sim, static_cast<uint64_t>(std::max<int64_t>(sim.serialWaitMicros(), 1)));
  }
  buffer[0] = sim.takeSerial(1)[0];
  return 0;
}

int32_t TQ_CALL writeBytes(const uint8_t* frame, int32_t* length) {
  if (current == nullptr) return kSerialTimeoutStatus;
  if (*length > 0) current->receiveSerial(frame, static_cast<size_t>(*length));
  return 0;
}

SerialCallbacks record = {sizeof(SerialCallbacks), beforeRequest, readBytes, writeBytes};

}  // namespace

SerialCallbacks* Simulator::serialCallbacks() {
  current = this;
  return &record;
}

namespace detail {
void unbindSerialCallbacks(const Simulator* simulator) {
  if (current == simulator) current = nullptr;
}
}  // namespace detail

}  // namespace tqsim
