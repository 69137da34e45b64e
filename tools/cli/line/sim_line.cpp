/*
 * Puts the simulator's own serial callbacks behind the Line interface and turns their statuses
 * into line faults. In real time a read first sleeps until a reply byte is ready and then calls
 * the read callback; in any other time mode the callback gets the whole time-out at once. The line
 * keeps a reference to the simulator, which must therefore outlive it.
 */
#include "line/sim_line.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "line/interrupt.h"

namespace cli {
namespace {

constexpr int64_t kSliceMicros = 100000;

class SimulatorLine : public Line {
 public:
  explicit SimulatorLine(tqsim::Simulator& simulator)
      : simulator_(simulator), callbacks_(*simulator.serialCallbacks()) {}

  void discardInput() override { callbacks_.beforeRequest(); }

  LineFault readByte(uint8_t* byte, double timeoutSeconds) override {
    if (simulator_.options().time == tqsim::TimeMode::kReal) {
      LineFault waited = awaitReply(timeoutSeconds);
      if (waited.kind != LineFault::kNone) return waited;
    }
    int32_t count = 1;
    int32_t status = callbacks_.readBytes(byte, &count, 0, static_cast<float>(timeoutSeconds));
    if (status == 0) return {};
    return {LineFault::kSilent, static_cast<uint32_t>(status), timeoutSeconds};
  }

  LineFault write(const uint8_t* bytes, size_t count) override {
    int32_t length = static_cast<int32_t>(count);
    int32_t status = callbacks_.writeBytes(bytes, &length);
    return status == 0 ? LineFault{} : LineFault{LineFault::kSystem, static_cast<uint32_t>(status)};
  }

 private:
  // Sleeps until the next reply byte is ready, in slices; fails when it would come too late.
  LineFault awaitReply(double timeoutSeconds) {
    Clock::time_point deadline = after(timeoutSeconds);
    // Readiness is tested before the deadline, so a byte that is already there is delivered even
    // with a time-out of zero.
    while (simulator_.serialBytesReady() == 0) {
      int64_t wait = simulator_.serialWaitMicros();
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return {LineFault::kSilent, tqsim::kSerialTimeoutStatus, timeoutSeconds};
      }
      if (!waitTick()) return {LineFault::kInterrupted, interrupt::kStatus};
      int64_t nap = std::min<int64_t>(kSliceMicros, left.count());
      // A negative wait leaves the slice and the deadline as the only limits. With 2500 µs to the
      // next byte the nap is 2500, not 100000.
      if (wait >= 0) nap = std::min<int64_t>(nap, std::max<int64_t>(wait, 1));
      std::this_thread::sleep_for(std::chrono::microseconds(nap));
    }
    return {};
  }

  tqsim::Simulator& simulator_;
  SerialCallbacks callbacks_;
};

}  // namespace

std::unique_ptr<Line> simulatorLine(tqsim::Simulator& simulator) {
  return std::make_unique<SimulatorLine>(simulator);
}

}  // namespace cli
