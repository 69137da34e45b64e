// The measurement path's cost: the conversion of one measurement's readings to X, Y and Z, and a
// whole TQ_GetXYZ over the kernel stand-in with an instrument that answers at once. Both report
// the heap allocations they make per measurement, which must be 0.
#include <benchmark/benchmark.h>

#include <cstring>

#include "api/instrument_state.h"
#include "link/link.h"
#include "measure/tristimulus.h"
#include "standin/driver_model.h"

namespace {

using namespace tqsense;

// Answers a level scan with one packet and a measurement with ten, at once.
class InstantInstrument : public standin::DriverModel {
 public:
  standin::IoCompletion handle(const standin::IoRequest& io) override {
    if (io.code == kIoctlBulkRead) {
      std::memcpy(io.output, pending_[next_++], 8);
      return standin::IoCompletion::now(8);
    }
    ControlRequest request;
    std::memcpy(&request, io.input, sizeof request);
    if (request.request == CMD_SCAN_LEVELS) queue(levels_, 1);
    if (request.request == CMD_MEASURE) queue(measure_, 10);
    return standin::IoCompletion::now(io.outputSize);
  }

  InstantInstrument() {
    const uint8_t levels[8] = {0x03, 0xE8, 0x17, 0x70};  // 1000 and 6000
    std::memcpy(levels_, levels, sizeof levels);
    std::memset(measure_, 0x35, sizeof measure_);
    measure_[0][0] = 0;  // status
  }

 private:
  void queue(const uint8_t (*packets)[8], int count) {
    std::memcpy(pending_, packets, 8 * count);
    next_ = 0;
  }

  uint8_t levels_[1][8] = {};
  uint8_t measure_[10][8];
  uint8_t pending_[10][8] = {};
  int next_ = 0;
};

void fillCalibration() {
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < 9; ++j) {
      state.baseMatrix[r][j] = 0.001f * static_cast<float>(r + j);
      state.baseCorrection[r][j] = r == j ? 1.0f : 1e-6f;
    }
  }
}

void BM_ConvertReadings(benchmark::State& run) {
  fillCalibration();
  const uint32_t counts[8] = {120000, 98000, 45000, 3, 1, 77000, 64000, 150000};
  const uint32_t ticks[8] = {999000, 998500, 997000, 600000, 0, 999100, 998000, 999900};
  float xyz[3];
  for (auto _ : run) {
    float rates[8];
    for (int c = 0; c < 8; ++c) rates[c] = channelRate(counts[c], ticks[c], 60, 1000000, 60.0f, 0);
    linearStep(state.baseMatrix, rates, xyz);
    correctXYZ(state.baseCorrection, xyz);
    benchmark::DoNotOptimize(xyz);
  }
}
BENCHMARK(BM_ConvertReadings);

void BM_MeasureXYZOverTheDriver(benchmark::State& run) {
  standin::reset();
  state = InstrumentState{};
  InstantInstrument instrument;
  standin::installDevice(kPrimaryDeviceName, &instrument);
  state.deviceHandle =
      CreateFileA(kPrimaryDeviceName, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  state.secondaryDevice = 0;
  state.started = 1;
  state.refreshRate = 60.0f;
  fillCalibration();
  int allocationsBefore = standin::heapAllocations();
  float x, y, z;
  for (auto _ : run) {
    standin::clearCalls();
    if (!TQ_GetXYZ(60, &x, &y, &z)) run.SkipWithError("TQ_GetXYZ failed");
    benchmark::DoNotOptimize(x);
  }
  run.counters["heapAllocations"] = benchmark::Counter(
      standin::heapAllocations() - allocationsBefore, benchmark::Counter::kAvgIterations);
  standin::reset();
}
BENCHMARK(BM_MeasureXYZOverTheDriver);

}  // namespace
