// What a host waits for, measured through the shipped library on the real clock, and the library's
// own share of it: start-up and synchronised readings as wholes, the library's own time per
// request and per reading (its calls replayed without it), start-up on a line paced at 115200 baud
// against the wire's floor and with late replies, the CPU a blocked measurement costs, and
// (natively) heap allocations and resident size over long runs. Prints one tab-separated line a
// row: name, value, and what it was computed from. --smoke runs each row once on a tiny size.
// --port-instant PATH and --port-real PATH add the rows over a serial line (the pseudo-terminals
// of a tqsense-sim answering at once and of one answering in real time); on Windows --driver adds
// them over the test kernel driver and its serving program.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process_usage.h"
#include "support/instant_serial_instrument.h"
#include "tqsense/tqsense.h"
#include "tqsim/simulator.h"
#if defined(_WIN32)
#include "control.h"
#else
#include "paced_line.h"
#include "tty_line.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::InstantSerialInstrument;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void row(const std::string& name, double value, const std::string& detail) {
  std::printf("%s\t%.4f\t%s\n", name.c_str(), value, detail.c_str());
  std::fflush(stdout);
}

// Every value is printed as a double.
template <typename... Values>
std::string format(const char* pattern, Values... values) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, static_cast<double>(values)...);
  return text;
}

// The time of a start-up through `start`, the whole operation as the host waits for it.
void startupRow(const std::string& name, const std::function<uint8_t(DeviceInfo*)>& start,
                const std::function<size_t()>& requests) {
  DeviceInfo info{};
  Clock::time_point begun = Clock::now();
  uint8_t started = start(&info);
  double wall = millisSince(begun);
  TQ_Shutdown();
  if (!started) {
    std::fprintf(stderr, "%s: start-up failed (0x%" PRIX32 ")\n", name.c_str(),
                 TQ_GetDetailedError(nullptr));
    return;
  }
  row("startup-" + name, wall,
      format("ms of wall time: %.0f requests and the 500 ms pause",
             static_cast<double>(requests())));
}

// One request as the library made it through the host's callbacks: the frame it wrote (at `at`
// in the sequence's bytes) and the reads of its reply: the first waits for the reply to open,
// with a time-out of its own, and the instrument sends no stray bytes before it.
struct Exchange {
  size_t at = 0;
  int32_t length = 0;
  int reads = 0;
  float firstTimeout = 0.0f;
  float timeout = 0.0f;
};
// Kept in two flat arrays, so that replaying them costs as little as the library's own store.
struct Sequence {
  std::vector<uint8_t> bytes;
  std::vector<Exchange> exchanges;
  size_t size() const { return exchanges.size(); }
};

// The line between the caller (the library, or a replay without it) and the responder: it passes
// every call on, stamps the start of each request and, while `recording` is set, keeps what the
// caller did. The library and the replay both go through it, so its own cost cancels.
struct Tap {
  SerialCallbacks* responder = nullptr;
  Sequence* recording = nullptr;
  std::vector<Clock::time_point> stamps;
};
Tap tap;

int32_t TQ_CALL tapBeforeRequest() {
  tap.stamps.push_back(Clock::now());
  if (tap.recording) tap.recording->exchanges.emplace_back();
  return tap.responder->beforeRequest();
}

int32_t TQ_CALL tapReadBytes(uint8_t* buffer, int32_t* count, int32_t reserved, float timeout) {
  if (tap.recording) {
    Exchange& e = tap.recording->exchanges.back();
    (++e.reads == 1 ? e.firstTimeout : e.timeout) = timeout;
  }
  return tap.responder->readBytes(buffer, count, reserved, timeout);
}

int32_t TQ_CALL tapWriteBytes(const uint8_t* frame, int32_t* length) {
  if (tap.recording) {
    Exchange& e = tap.recording->exchanges.back();
    e.at = tap.recording->bytes.size();
    e.length = *length;
    tap.recording->bytes.insert(tap.recording->bytes.end(), frame, frame + *length);
  }
  return tap.responder->writeBytes(frame, length);
}

SerialCallbacks tapLine = {sizeof(SerialCallbacks), tapBeforeRequest, tapReadBytes, tapWriteBytes};

// Makes the recorded calls in their order, as the library made them, without the library.
void replay(const Sequence& sequence) {
  const SerialCallbacks* line = &tapLine;
  for (const Exchange& e : sequence.exchanges) {
    line->beforeRequest();
    int32_t length = e.length;
    line->writeBytes(sequence.bytes.data() + e.at, &length);
    int32_t count = 1;
    uint8_t byte = 0;
    for (int i = 0; i < e.reads; ++i)
      line->readBytes(&byte, &count, 0, i == 0 ? e.firstTimeout : e.timeout);
  }
}

// Milliseconds of `run` with the tap in front of `responder`.
double timedOver(SerialCallbacks* responder, const std::function<void()>& run) {
  tap.responder = responder;
  tap.stamps.clear();
  tap.stamps.reserve(4096);
  Clock::time_point begun = Clock::now();
  run();
  return millisSince(begun);
}

// The longest stretch between two requests of the last timed run: where start-up pauses.
size_t longestGap() {
  size_t at = 0;
  for (size_t i = 1; i + 1 < tap.stamps.size(); ++i) {
    if (tap.stamps[i + 1] - tap.stamps[i] > tap.stamps[at + 1] - tap.stamps[at]) at = i;
  }
  return at;
}

double gapMs(size_t at) {
  if (at + 1 >= tap.stamps.size()) return 0.0;
  return std::chrono::duration<double, std::milli>(tap.stamps[at + 1] - tap.stamps[at]).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The library's own time per request of a start-up: start-ups through the library against their
// recorded calls replayed into the same instrument, one that answers at once and does next to
// nothing, both without the stretch that holds the 500 ms pause (and the one request before it).
void startupShareRow(int runs) {
  InstantSerialInstrument instrument;
  tap.responder = instrument.callbacks();
  Sequence startup;
  DeviceInfo info{};
  tap.recording = &startup;
  uint8_t started = TQ_StartupComm(&info, &tapLine);
  tap.recording = nullptr;
  TQ_Shutdown();
  if (!started || startup.size() < 2) return;
  std::vector<double> perRequest, library, replayed;
  for (int r = 0; r < runs; ++r) {
    double withLibrary =
        timedOver(instrument.callbacks(), [&] { TQ_StartupComm(&info, &tapLine); });
    TQ_Shutdown();
    size_t pause = longestGap();
    withLibrary -= gapMs(pause);
    double without = timedOver(instrument.callbacks(), [&] { replay(startup); });
    without -= gapMs(pause);
    library.push_back(withLibrary);
    replayed.push_back(without);
    perRequest.push_back(1000.0 * (withLibrary - without) /
                         static_cast<double>(startup.size() - 1));
  }
  row("own-startup-serial", median(perRequest),
      format("us of the library per request (start-up %.3f ms without the pause, %.3f ms "
             "replayed; %.0f requests)",
             median(library), median(replayed), static_cast<double>(startup.size())));
}

// The library's own time per synchronised reading: TQ_GetXYZ against its recorded calls replayed
// into the same instrument.
void readingShareRow(int blocks, int readings) {
  InstantSerialInstrument instrument;
  tap.responder = instrument.callbacks();
  Sequence reading;
  DeviceInfo info{};
  uint32_t counts[8], ticks[8];
  float x, y, z;
  bool ready = TQ_StartupComm(&info, &tapLine) && TQ_GetReadings(1, counts, ticks, 1);
  tap.recording = &reading;
  ready = ready && TQ_GetXYZ(1, &x, &y, &z);
  tap.recording = nullptr;
  std::vector<double> perReading, library, replayed;
  for (int b = 0; ready && b < blocks; ++b) {
    double withLibrary = timedOver(instrument.callbacks(), [&] {
      for (int i = 0; i < readings; ++i) TQ_GetXYZ(1, &x, &y, &z);
    });
    double without = timedOver(instrument.callbacks(), [&] {
      for (int i = 0; i < readings; ++i) replay(reading);
    });
    library.push_back(1000.0 * withLibrary / readings);
    replayed.push_back(1000.0 * without / readings);
    perReading.push_back(1000.0 * (withLibrary - without) / readings);
  }
  TQ_Shutdown();
  if (!ready) return;
  row("own-xyz-serial", median(perReading),
      format("us of the library per TQ_GetXYZ(1) (%.3f us through it, %.3f us replayed; "
             "%.0f requests each)",
             median(library), median(replayed), static_cast<double>(reading.size())));
}

// A synchronised reading of n frame periods in real time, against the instrument's own time: the
// level scan of n / 10 + 1 frame periods and the measurement itself.
void readingRows(const std::vector<int>& frames) {
  auto sim = tqsim::Simulator::create("modulated-white", tqsim::Options{tqsim::TimeMode::kReal});
  DeviceInfo info{};
  uint32_t counts[8], ticks[8];
  if (!TQ_StartupComm(&info, sim->serialCallbacks()) || !TQ_GetReadings(1, counts, ticks, 1)) {
    std::fprintf(stderr, "reading rows: start-up failed\n");
    return;
  }
  double frameMs = 1000.0 / 60.0;  // the default rate TQ_GetReadings set, the display's own
  for (int n : frames) {
    float x, y, z;
    Clock::time_point begun = Clock::now();
    uint8_t ok = TQ_GetXYZ(static_cast<uint16_t>(n), &x, &y, &z);
    double wall = millisSince(begun);
    double own = (n / 10 + 1 + n) * frameMs;
    if (ok) {
      row("xyz-" + std::to_string(n), wall / own,
          format("wall %.1f ms, own %.1f ms; the rest is the simulator's wait for its display's "
                 "next refresh, which a reading right after another reaches late",
                 wall, own));
    }
  }
  TQ_Shutdown();
}

// The process's CPU time while one measurement of about `seconds` blocks the caller.
void cpuRow(const std::string& name, double seconds) {
  float x, y, z;
  uint16_t frames = static_cast<uint16_t>(seconds * 60.0);
  ProcessTimes before = processTimes();
  Clock::time_point begun = Clock::now();
  uint8_t ok = TQ_GetXYZ(frames, &x, &y, &z);
  double wall = millisSince(begun);
  double cpu = processTimes().cpuMs - before.cpuMs;
  if (ok) {
    row("cpu-" + name, 100.0 * cpu / wall,
        format("cpu %.2f ms of wall %.1f ms (percent)", cpu, wall));
  }
}

// The CPU row over a line whose instrument answers in real time.
void cpuRowOver(const std::string& name, SerialCallbacks* line, double seconds) {
  DeviceInfo info{};
  uint32_t counts[8], ticks[8];
  if (TQ_StartupComm(&info, line) && TQ_GetReadings(1, counts, ticks, 1)) cpuRow(name, seconds);
  TQ_Shutdown();
}

#if defined(TQSENSE_BENCH_COUNTS_HEAP)
// Heap calls of the whole process during one measurement and during one start-up, against an
// instrument that allocates nothing itself.
void heapRows() {
  InstantSerialInstrument instrument;
  DeviceInfo info{};
  HeapCounts before = heapCounts();
  if (!TQ_StartupComm(&info, instrument.callbacks())) return;
  HeapCounts startup = heapCounts() - before;
  uint32_t counts[8], ticks[8];
  TQ_GetReadings(1, counts, ticks, 1);
  before = heapCounts();
  float x, y, z;
  TQ_GetXYZ(60, &x, &y, &z);
  HeapCounts measuring = heapCounts() - before;
  TQ_Shutdown();
  row("heap-measurement", static_cast<double>(measuring.allocations),
      format("allocations during one TQ_GetXYZ (%.0f freed)",
             static_cast<double>(measuring.frees)));
  row("heap-startup", static_cast<double>(startup.allocations),
      format("allocations during one start-up, %.0f freed, %.0f bytes still held",
             static_cast<double>(startup.frees), static_cast<double>(startup.liveBytes)));
}
#endif

// Resident size over many measurements and many failed start-ups (no device object).
void residentRows(int times) {
  InstantSerialInstrument instrument;
  DeviceInfo info{};
  uint32_t counts[8], ticks[8];
  if (!TQ_StartupComm(&info, instrument.callbacks())) return;
  for (int i = 0; i < 1000; ++i) TQ_GetReadings(500, counts, ticks, 1);
  double before = processTimes().residentKiB;
  for (int i = 0; i < times; ++i) TQ_GetReadings(500, counts, ticks, 1);
  double after = processTimes().residentKiB;
  TQ_Shutdown();
  row("rss-measurements", after - before,
      format("KiB growth over %.0f measurements (%.0f -> %.0f KiB)", times, before, after));
  for (int i = 0; i < 1000; ++i) TQ_Startup(&info);
  before = processTimes().residentKiB;
  for (int i = 0; i < times; ++i) TQ_Startup(&info);
  after = processTimes().residentKiB;
  row("rss-failed-startups", after - before,
      format("KiB growth over %.0f failed start-ups (%.0f -> %.0f KiB)", times, before, after));
}

#if defined(_WIN32)
// The requests that reached the driver since the log was last taken.
size_t driverArrivals(tqsimdrv::Control& control) {
  tqsimdrv::Log log = control.takeLog();
  size_t arrived = 0;
  for (const TqsimEvent& event : log.events) arrived += event.event == TQSIM_ARRIVED ? 1 : 0;
  return arrived;
}

void driverRows(double cpuSeconds) {
  tqsimdrv::Control control;
  if (!control.open() || !control.setNames(TQSIM_NAME_PRIMARY)) {
    std::fprintf(stderr, "driver rows: the test driver is not running\n");
    return;
  }
  startupRow(
      "driver",
      [&](DeviceInfo* info) {
        control.takeLog();
        return TQ_Startup(info);
      },
      [&] { return driverArrivals(control); });
  control.command("preset modulated-white real-time");
  DeviceInfo info{};
  uint32_t counts[8], ticks[8];
  if (TQ_Startup(&info) && TQ_GetReadings(1, counts, ticks, 1)) cpuRow("driver", cpuSeconds);
  TQ_Shutdown();
  control.setNames(0);  // the failed start-ups of the resident-size rows find no device object
}
#else
// Start-up wall time over the instrument's terminal `device` through a paced line; 0 when it
// failed. `bytes`, when given, receives what crossed the line.
double startupThrough(const std::string& device, double characterMicros, double latencyMs,
                      uint64_t* bytes = nullptr) {
  std::unique_ptr<PacedLine> paced = PacedLine::open(device, characterMicros, latencyMs);
  SerialCallbacks* line = paced ? openTtyLine(paced->path()) : nullptr;
  if (line == nullptr) return 0.0;
  DeviceInfo info{};
  Clock::time_point begun = Clock::now();
  uint8_t started = TQ_StartupComm(&info, line);
  double wall = millisSince(begun);
  TQ_Shutdown();
  if (bytes != nullptr) *bytes = paced->bytes();
  return started ? wall : 0.0;
}

// Start-up on a line paced at 115200 8N1 against the wire's floor (the pause and every byte of
// the start-up at the line's rate), and on an unpaced line with each reply 1 and 5 ms late
// against the same line without: it grows by requests x latency and nothing more.
void pacedRows(const std::string& device, size_t requests) {
  const double character = 1e6 * 10 / 115200;  // start bit, 8 data bits, stop bit
  double unpaced = startupThrough(device, 0.0, 0.0);
  uint64_t bytes = 0;
  double paced = startupThrough(device, character, 0.0, &bytes);
  double floor = 500.0 + static_cast<double>(bytes) * character / 1000.0;
  if (paced > 0 && unpaced > 0) {
    row("startup-port-115200", paced / floor,
        format("wall %.1f ms, the wire's floor 500 ms + %.0f bytes x %.1f us = %.1f ms (through "
               "the same proxy unpaced: %.1f ms)",
               paced, bytes, character, floor, unpaced));
  }
  for (double latency : {1.0, 5.0}) {
    double late = startupThrough(device, 0.0, latency);
    double expected = static_cast<double>(requests) * latency;
    if (unpaced > 0 && late > 0) {
      row(format("startup-port+%.0fms", latency), (late - unpaced) / expected,
          format("wall %.1f ms, %.1f ms more than with replies on time; %.0f requests x %.0f ms "
                 "= %.0f ms",
                 late, late - unpaced, requests, latency, expected));
    }
  }
}

// The value after `option` on the command line, or "".
std::string optionValue(int argc, char** argv, const char* option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], option) == 0) return argv[i + 1];
  }
  return "";
}
#endif

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  for (int i = 1; i < argc; ++i) smoke = smoke || std::strcmp(argv[i], "--smoke") == 0;
  double cpuSeconds = smoke ? 0.1 : 2.0;

  auto sim = tqsim::Simulator::create("modulated-white");
  startupRow(
      "serial",
      [&](DeviceInfo* info) {
        sim->clearRequestLog();
        return TQ_StartupComm(info, sim->serialCallbacks());
      },
      [&] { return sim->requestLog().size(); });
  startupShareRow(smoke ? 1 : 7);
  readingShareRow(smoke ? 1 : 9, smoke ? 10 : 2000);
#if !defined(_WIN32)
  std::string instant = optionValue(argc, argv, "--port-instant");
  if (SerialCallbacks* line = instant.empty() ? nullptr : openTtyLine(instant)) {
    // Its instrument is another process's; a start-up sends the same requests over every line.
    size_t requests = sim->requestLog().size();
    startupRow(
        "port", [&](DeviceInfo* info) { return TQ_StartupComm(info, line); },
        [&] { return requests; });
    pacedRows(instant, requests);
  }
#endif
  readingRows(smoke ? std::vector<int>{1} : std::vector<int>{1, 10, 100});
  auto realTime =
      tqsim::Simulator::create("modulated-white", tqsim::Options{tqsim::TimeMode::kReal});
  cpuRowOver("serial", realTime->serialCallbacks(), cpuSeconds);
#if !defined(_WIN32)
  std::string real = optionValue(argc, argv, "--port-real");
  if (!real.empty()) {
    if (SerialCallbacks* line = openTtyLine(real)) cpuRowOver("port", line, cpuSeconds);
  }
#endif
#if defined(_WIN32)
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--driver") == 0) driverRows(cpuSeconds);
  }
#endif
#if defined(TQSENSE_BENCH_COUNTS_HEAP)
  heapRows();
#endif
  residentRows(smoke ? 1000 : 100000);
  return 0;
}
