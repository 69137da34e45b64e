// The CPU cost of the core: the conversion of one measurement's readings to X, Y and Z, the parsing
// of serial reply bytes, and a whole TQ_GetXYZ with an instrument that answers at once, over the
// kernel stand-in's driver link and over the serial callbacks.
#include <benchmark/benchmark.h>

#include <cstring>

#include "api/instrument_state.h"
#include "link/link.h"
#include "measure/tristimulus.h"
#include "standin/driver_model.h"
#include "support/instant_serial_instrument.h"

namespace {

using namespace tqsense;

// Answers a level scan with one packet and a measurement with ten, at once.
class InstantInstrument : public standin::DriverModel {
 public:
  // A control request for a scan or a measurement queues packets, and each bulk read then hands
  // out the next eight bytes of them. The caller must read no more packets than the last command
  // queued: one after a scan, ten after a measurement.
  standin::IoCompletion handle(const standin::IoRequest& io) override {
    if (io.code == kIoctlBulkRead) {
      std::memcpy(io.output, pending_[next_++], 8);
      return standin::IoCompletion::now(8);
    }
    ControlRequest request;
    std::memcpy(&request, io.input, sizeof request);
    if (request.request == CMD_SCAN_LEVELS) queue(levels_, 1);
    if (request.request == CMD_MEASURE) queue(measure_, 10);
    // Every control request, known or not, completes with its full output size; the output buffer
    // is left as it was.
    return standin::IoCompletion::now(io.outputSize);
  }

  InstantInstrument() {
    const uint8_t levels[8] = {0x03, 0xE8, 0x17, 0x70};  // 1000 and 6000
    std::memcpy(levels_, levels, sizeof levels);
    std::memset(measure_, 0x35, sizeof measure_);
    measure_[0][0] = 0;  // status
  }

 private:
  // Replaces what was pending and rewinds, so packets left unread from an earlier command are
  // dropped. count may exceed neither the rows behind packets nor the ten that pending_ holds.
  void queue(const uint8_t (*packets)[8], int count) {
    std::memcpy(pending_, packets, 8 * count);
    next_ = 0;
  }

  uint8_t levels_[1][8] = {};
  uint8_t measure_[10][8];
  uint8_t pending_[10][8] = {};
  int next_ = 0;
};

// Writes into the library's global state: the matrix entries run from 0 at [0][0] to 0.010 at
// [2][8], and the correction has ones on its diagonal and 1e-6 elsewhere.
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
  // Channel 4 has one count over zero ticks and channel 3 only three counts, so the rates of
  // nearly dark channels are part of the timed work.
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

// The device has to be installed under its name before CreateFileA opens it. The state is filled
// by hand in place of a start-up, whose requests the instrument does not model.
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
  // Taken after the set-up, so the counter covers the loop alone; kAvgIterations divides the
  // difference by the iterations, so 20 allocations in 10 iterations show as 2.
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

void BM_MeasureXYZOverSerialCallbacks(benchmark::State& run) {
  standin::reset();
  state = InstrumentState{};
  testing_support::InstantSerialInstrument instrument;
  state.serialMode = 1;
  state.serialCallbacks = instrument.callbacks();
  state.started = 1;
  state.refreshRate = 60.0f;
  fillCalibration();
  float x, y, z;
  for (auto _ : run) {
    if (!TQ_GetXYZ(60, &x, &y, &z)) run.SkipWithError("TQ_GetXYZ failed");
    benchmark::DoNotOptimize(x);
  }
  standin::reset();
}
BENCHMARK(BM_MeasureXYZOverSerialCallbacks);

// A line that always holds the same reply: 248 data bytes, the most a reply can carry.
struct FullReplyLine {
  static constexpr int kBytes = 12 + 248;
  static uint8_t reply[kBytes];
  static int next;
  static int32_t TQ_CALL before() { return 0; }
  // Each request rewinds the reply, so the parser meets the opening bytes again; without this,
  // next would run past index 259 on the second request.
  static int32_t TQ_CALL write(const uint8_t*, int32_t*) {
    next = 0;
    return 0;
  }
  static int32_t TQ_CALL read(uint8_t* buffer, int32_t*, int32_t, float) {
    buffer[0] = reply[next++];
    return 0;
  }
};
// Ten header bytes, with the data length 248 at index 8; the data at 10 to 257 stay zero, and the
// benchmark fills in the closing pair at 258 and 259.
uint8_t FullReplyLine::reply[FullReplyLine::kBytes] = {kOpenReply1, kOpenReply2, 0, 0,   0,
                                                       0,           0,           0, 248, 0};
int FullReplyLine::next = 0;

// The serial link's reply parser, per byte: one request whose reply frame is 260 bytes long.
void BM_ParseSerialReplyBytes(benchmark::State& run) {
  state = InstrumentState{};
  FullReplyLine::reply[FullReplyLine::kBytes - 2] = kCloseReply1;
  FullReplyLine::reply[FullReplyLine::kBytes - 1] = kCloseReply2;
  SerialCallbacks line = {sizeof(SerialCallbacks), FullReplyLine::before, FullReplyLine::read,
                          FullReplyLine::write};
  state.serialMode = 1;
  state.serialCallbacks = &line;
  ControlRequest request = makeRequest(kDeviceToHost, CMD_EEPROM_READ, 0, 248);
  uint8_t data[248];
  uint32_t bytes = 0;
  for (auto _ : run) {
    if (!controlTransfer(nullptr, &request, data, sizeof data, kRequestTimeoutMs, &bytes)) {
      run.SkipWithError("reply refused");
    }
    benchmark::DoNotOptimize(data);
  }
  // Items are reply bytes, the 12 of framing included, so the reported rate is in bytes per
  // second: 260 an iteration.
  run.SetItemsProcessed(run.iterations() * FullReplyLine::kBytes);
}
BENCHMARK(BM_ParseSerialReplyBytes);

}  // namespace
