// What a host waits for, measured through the shipped library on the real clock: start-up against
// its floor, synchronised readings against the instrument's own time, the CPU a blocked
// measurement costs, and (natively) heap allocations and resident size over long runs. Prints one
// tab-separated line a row: name, value, and what it was computed from. --smoke runs each row once
// on a tiny size. --port-instant PATH and --port-real PATH add the rows over a serial line (the
// pseudo-terminals of a tqsense-sim answering at once and of one answering in real time); on
// Windows --driver adds them over the test kernel driver and its serving program.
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

std::string format(const char* pattern, double a = 0, double b = 0, double c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

// How a start-up reaches the instrument, and what one request costs on that link alone.
struct Link {
  std::string name;
  std::function<uint8_t(DeviceInfo*)> start;
  std::function<double()> roundTripMs;
  std::function<size_t()> requests;  // made by the start-up just run
};

// The mean round trip of one configuration piece sent straight through the host's callbacks, the
// request that makes up nearly all of a start-up, with no library in between.
double serialRoundTripMs(const SerialCallbacks* line, int times) {
  const uint8_t piece[20] = {'K',  'A',  0x40, 0xC0, 0,    0,    0,    0,    8,   0,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'P', 'O'};
  const int replyBytes = 12;  // opening, header, closing: no data
  Clock::time_point begun = Clock::now();
  for (int i = 0; i < times; ++i) {
    int32_t length = sizeof piece;
    line->beforeRequest();
    line->writeBytes(piece, &length);
    int32_t count = 1;
    uint8_t byte = 0;
    for (int b = 0; b < replyBytes; ++b) line->readBytes(&byte, &count, 0, 5.0f);
  }
  return millisSince(begun) / times;
}

// Start-up against its floor: the 500 ms pause plus one round trip of the link per request.
void startupRow(const Link& link) {
  double roundTrip = link.roundTripMs();
  DeviceInfo info{};
  Clock::time_point begun = Clock::now();
  uint8_t started = link.start(&info);
  double wall = millisSince(begun);
  size_t requests = link.requests();
  TQ_Shutdown();
  if (!started) {
    std::fprintf(stderr, "%s: start-up failed (0x%" PRIX32 ")\n", link.name.c_str(),
                 TQ_GetDetailedError(nullptr));
    return;
  }
  double floor = 500.0 + static_cast<double>(requests) * roundTrip;
  row("startup-" + link.name, wall / floor,
      format("wall %.1f ms, floor 500 ms + %.0f requests x %.4f ms", wall,
             static_cast<double>(requests), roundTrip));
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
    if (ok)
      row("xyz-" + std::to_string(n), wall / own, format("wall %.1f ms, own %.1f ms", wall, own));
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
// The mean round trip of one status request sent straight to the device object, overlapped and
// waited for as the library does, with no library in between.
double driverRoundTripMs(int times) {
  HANDLE device = CreateFileA("\\\\.\\tqsense20", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return 0.0;
  uint8_t record[10] = {1, 2, 0, 0, 0xC6, 0, 0, 0, 0, 0};
  uint8_t reply[8];
  Clock::time_point begun = Clock::now();
  for (int i = 0; i < times; ++i) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    if (DeviceIoControl(device, 0x222059, record, sizeof record, reply, sizeof reply, &bytes,
                        &overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
      WaitForSingleObject(overlapped.hEvent, 5000);
      GetOverlappedResult(device, &overlapped, &bytes, TRUE);
    }
    CloseHandle(overlapped.hEvent);
  }
  double mean = millisSince(begun) / times;
  CloseHandle(device);
  return mean;
}

// The requests that reached the driver since the log was last taken.
size_t driverArrivals(tqsimdrv::Control& control) {
  tqsimdrv::Log log = control.takeLog();
  size_t arrived = 0;
  for (const TqsimEvent& event : log.events) arrived += event.event == TQSIM_ARRIVED ? 1 : 0;
  return arrived;
}

void driverRows(int roundTrips, double cpuSeconds) {
  tqsimdrv::Control control;
  if (!control.open() || !control.setNames(TQSIM_NAME_PRIMARY)) {
    std::fprintf(stderr, "driver rows: the test driver is not running\n");
    return;
  }
  Link driver{"driver",
              [&](DeviceInfo* info) {
                control.takeLog();
                return TQ_Startup(info);
              },
              [&] { return driverRoundTripMs(roundTrips); },
              [&] { return driverArrivals(control); }};
  startupRow(driver);
  control.command("preset modulated-white real-time");
  DeviceInfo info{};
  uint32_t counts[8], ticks[8];
  if (TQ_Startup(&info) && TQ_GetReadings(1, counts, ticks, 1)) cpuRow("driver", cpuSeconds);
  TQ_Shutdown();
  control.setNames(0);  // the failed start-ups of the resident-size rows find no device object
}
#else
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
  int roundTrips = smoke ? 10 : 2000;
  double cpuSeconds = smoke ? 0.1 : 2.0;

  auto sim = tqsim::Simulator::create("modulated-white");
  Link inProcess{"serial",
                 [&](DeviceInfo* info) {
                   sim->clearRequestLog();
                   return TQ_StartupComm(info, sim->serialCallbacks());
                 },
                 [&] { return serialRoundTripMs(sim->serialCallbacks(), roundTrips); },
                 [&] { return sim->requestLog().size(); }};
  startupRow(inProcess);
#if !defined(_WIN32)
  std::string instant = optionValue(argc, argv, "--port-instant");
  if (SerialCallbacks* line = instant.empty() ? nullptr : openTtyLine(instant)) {
    // Its instrument is another process's; a start-up sends the same requests over every line.
    size_t requests = sim->requestLog().size();
    Link port{"port", [&](DeviceInfo* info) { return TQ_StartupComm(info, line); },
              [&] { return serialRoundTripMs(line, roundTrips); }, [&] { return requests; }};
    startupRow(port);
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
    if (std::strcmp(argv[i], "--driver") == 0) driverRows(roundTrips, cpuSeconds);
  }
#endif
#if defined(TQSENSE_BENCH_COUNTS_HEAP)
  heapRows();
#endif
  residentRows(smoke ? 1000 : 100000);
  return 0;
}
