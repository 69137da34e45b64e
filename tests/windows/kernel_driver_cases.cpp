// The driver path over a real kernel driver: tqsimdrv.sys, running under Wine's I/O manager,
// forwards each request of the DLL to tqsimdrv-server, the simulated instrument, and records what
// it saw. The cases read that record: the requests in order and byte for byte, how each one
// ended, cancellations and their timing.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "cases.h"
#include "check.h"
#include "control.h"
#include "display_checks.h"
#include "resources/config_image.h"

namespace tqsense {
// The configuration bytes linked into this host; startupRequests builds its expected stream from
// them, so what the DLL sends must match this image byte for byte.
extern const uint8_t kPlainConfigImage[kConfigImageLength];
}

namespace wintest {
namespace {

using tqsimdrv::Log;

constexpr ULONG kIoctlControlRequest = tqwire::kIoctlControlRequest;
constexpr ULONG kIoctlBulkRead = tqwire::kIoctlBulkRead;
constexpr uint8_t kLoadConfig = tqwire::CMD_LOAD_CONFIG;
constexpr uint8_t kMeasure = tqwire::CMD_MEASURE;
constexpr uint8_t kEepromRead = tqwire::CMD_EEPROM_READ;
constexpr uint8_t kEepromWrite = tqwire::CMD_EEPROM_WRITE;
constexpr uint8_t kGetStatus = tqwire::CMD_GET_STATUS;
constexpr uint8_t kReset = tqwire::CMD_RESET;
constexpr uint16_t kFreeAddress = 600;  // calibration memory that nothing in the library uses
// Address 292, the first byte of the second 36-byte row that a primary start-up reads from 256 on;
// a big-endian float is stored there.
constexpr uint16_t kSteadyYOffset = 256 + 36;
// Eight characters; checkStartup compares these without the terminating zero.
const char kSerialNumber[] = "TQS00427";

// A request as the driver should see it arrive.
struct Sent {
  ULONG ioctl;
  std::vector<uint8_t> input;
  // Size of the caller's output buffer. checkServed also takes it as the byte count the completed
  // request must report.
  ULONG outputLength;
  std::vector<uint8_t> data;  // a host-to-device data stage
};

// Builds the 10-byte input record of a control request, with value and index low byte first. A
// 4-byte read at address 600 (0x0258) becomes 01 02 00 00 C4 00 58 02 04 00. Data for the device
// travels apart from the record, in the data member.
Sent controlRequest(uint8_t direction, uint8_t request, uint16_t value, uint16_t index,
                    ULONG outputLength, std::vector<uint8_t> data = {}) {
  std::vector<uint8_t> record = {direction,
                                 2,
                                 0,
                                 0,
                                 request,
                                 0,
                                 static_cast<uint8_t>(value),
                                 static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(index),
                                 static_cast<uint8_t>(index >> 8)};
  return {kIoctlControlRequest, record, outputLength, std::move(data)};
}

// The byte count goes out twice: in the index field of the record and as the size of the output
// buffer.
Sent eepromRead(uint16_t address, uint16_t count) {
  return controlRequest(1, kEepromRead, address, count, count);
}

Sent bulkRead() {
  return {kIoctlBulkRead, {0, 0, 0, 0}, 8, {}};
}

// Every request of a start-up: reset, one status poll, the calibration reads (the steady-light
// sets on the primary device only), the configuration stream in 8-byte pieces, the status, and
// the free-running measurement of 500 us with its ten reply packets.
std::vector<Sent> startupRequests(bool primary) {
  // The order matters, because checkServed compares position by position. The primary list has 884
  // requests: 2 + 6 + 2 + 6 + 1 before the stream, 855 pieces, then the status, the measurement
  // and 10 packets. The secondary list is 6 shorter.
  std::vector<Sent> s = {controlRequest(0, kReset, 0, 0, 0),
                         controlRequest(1, kGetStatus, 0, 0, 8)};
  for (uint16_t row : {16, 52, 88, 128, 164, 200}) s.push_back(eepromRead(row, 36));
  s.push_back(eepromRead(5, 4));
  s.push_back(eepromRead(6, 4));
  if (primary) {
    for (uint16_t row : {256, 292, 328, 384, 420, 456}) s.push_back(eepromRead(row, 36));
  }
  s.push_back(eepromRead(8, 8));
  std::vector<uint8_t> stream(tqsense::kPlainConfigImage,
                              tqsense::kPlainConfigImage + tqsense::kConfigImageLength);
  // Pads the image with FF bytes to 6840, so that it divides into exactly 855 pieces of 8 and the
  // iterators below stay inside the vector.
  stream.resize(855 * 8, 0xFF);
  for (size_t at = 0; at < stream.size(); at += 8) {
    s.push_back(
        controlRequest(0, kLoadConfig, 0, 0, 8, {stream.begin() + at, stream.begin() + at + 8}));
  }
  s.push_back(controlRequest(1, kGetStatus, 0, 0, 8));
  // 500 us as a 24-bit parameter: the bytes 00 01 F4 00.
  s.push_back(controlRequest(0, kMeasure, 0x0100, 0x00F4, 8, std::vector<uint8_t>(8, 0)));
  for (int i = 0; i < 10; ++i) s.push_back(bulkRead());
  return s;
}

std::string hexBytes(const uint8_t* bytes, size_t count) {
  std::string text;
  // Room for a space, two hex digits and the terminating zero.
  char byte[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof byte, " %02X", bytes[i]);
    text += byte;
  }
  return text;
}

// The request as the event recorded its arrival.
Sent arrival(const TqsimEvent& e) {
  // The event keeps a limited number of bytes but the full length, so the copy is clamped to what
  // the arrays hold.
  ULONG inputBytes = e.inputLength < sizeof e.input ? e.inputLength : sizeof e.input;
  ULONG dataBytes = e.dataLength < sizeof e.data ? e.dataLength : sizeof e.data;
  return {e.ioctl, {e.input, e.input + inputBytes}, e.outputLength, {e.data, e.data + dataBytes}};
}

bool same(const TqsimEvent& e, const Sent& s) {
  Sent a = arrival(e);
  // The recorded lengths are compared as well as the bytes: a request longer than the event can
  // hold would otherwise match on its captured beginning alone.
  return a.ioctl == s.ioctl && e.inputLength == s.input.size() && a.input == s.input &&
         a.outputLength == s.outputLength && e.dataLength == s.data.size() && a.data == s.data;
}

std::string describe(const Sent& s) {
  char text[64];
  std::snprintf(text, sizeof text, "0x%lX in", s.ioctl);
  return text + hexBytes(s.input.data(), s.input.size()) + " out " +
         std::to_string(s.outputLength) + " data" + hexBytes(s.data.data(), s.data.size());
}

// The record holds exactly these requests, each answered by the instrument in full: no
// cancellation, no completion at once, no event lost.
void checkServed(const Log& log, const std::vector<Sent>& want, ULONG source) {
  WT_CHECK(log.taken);
  WT_CHECK_EQ(log.counts.lost, 0);
  // Each request leaves two events, its arrival and its end, so a primary start-up leaves 1768.
  WT_CHECK_EQ(log.events.size(), 2 * want.size());
  // Request i owns events 2i and 2i + 1, which holds only while the DLL has one request
  // outstanding at a time. The second bound lets a short record still be compared as far as it
  // goes, so the first difference gets printed.
  for (size_t i = 0; i < want.size() && 2 * i + 1 < log.events.size(); ++i) {
    const TqsimEvent& arrived = log.events[2 * i];
    const TqsimEvent& ended = log.events[2 * i + 1];
    // The shared sequence number ties the end to this arrival, and the byte count must fill the
    // output buffer, so a short reply with status 0 is still refused.
    bool served = arrived.event == TQSIM_ARRIVED && same(arrived, want[i]) &&
                  arrived.source == source && ended.event == TQSIM_ANSWERED &&
                  ended.sequence == arrived.sequence && ended.status == 0 &&
                  ended.information == want[i].outputLength;
    if (!served) {
      std::printf(
          "       request %u: got %s (event %lu, source %lu), then event %lu status 0x%lX "
          "count %lu\n       want %s\n",
          static_cast<unsigned>(i), describe(arrival(arrived)).c_str(), arrived.event,
          arrived.source, ended.event, static_cast<unsigned long>(ended.status), ended.information,
          describe(want[i]).c_str());
      fail(__FILE__, __LINE__, "the driver saw the requests in order, each answered in full");
      // One dropped or extra request shifts all that follow, so later differences would add
      // nothing.
      return;
    }
  }
}

// How each request ended, in order, with its request code (byte 4 of the record) or "bulk":
// "C4 cancelled 0xC0000120".
std::vector<std::string> outcomes(const Log& log) {
  // Indexed by the event value, so the order of these words must follow the TQSIM_ event
  // constants.
  static const char* const kinds[] = {"", "arrived", "at once", "answered", "cancelled"};
  // Request names by sequence number: an end event is labelled from its own arrival. If that
  // arrival was taken with an earlier log, the name comes out empty.
  std::map<ULONG, std::string> names;
  std::vector<std::string> lines;
  for (const TqsimEvent& e : log.events) {
    char text[48];
    if (e.event == TQSIM_ARRIVED) {
      std::snprintf(text, sizeof text, "%02X", e.input[4]);
      // A bulk read sends four input bytes and so has no request code at byte 4; its I/O control
      // code identifies it instead.
      names[e.sequence] = e.ioctl == kIoctlBulkRead ? "bulk" : text;
      continue;
    }
    std::snprintf(text, sizeof text, "%s %s 0x%lX", names[e.sequence].c_str(), kinds[e.event],
                  static_cast<unsigned long>(e.status));
    lines.push_back(text);
  }
  return lines;
}

// Compares number, order, kind and status of the endings, so an additional retry fails the check
// just as a wrong status does. Byte counts are not part of the lines; cases that need them read
// the events.
void checkOutcomes(const Log& log, const std::vector<std::string>& want) {
  std::vector<std::string> got = outcomes(log);
  if (got == want) return;
  std::printf("       driver saw:");
  for (const std::string& line : got) std::printf(" [%s]", line.c_str());
  std::printf("\n       want:      ");
  for (const std::string& line : want) std::printf(" [%s]", line.c_str());
  std::printf("\n");
  fail(__FILE__, __LINE__, "how the driver's requests ended");
}

// Converts a difference of performance-counter ticks to seconds; at 10 MHz, 50,000,000 ticks are 5
// s.
double seconds(LONGLONG from, LONGLONG to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(to - from) / static_cast<double>(frequency.QuadPart);
}

// A fresh simulated instrument under the preset, only these device object names, no completion
// at once left over, an empty record.
void prepare(tqsimdrv::Control& c, const char* preset, ULONG names) {
  std::string reply = c.command(std::string("preset ") + preset);
  if (reply != "ok") std::printf("       server: \"%s\"\n", reply.c_str());
  WT_CHECK(reply == "ok");
  WT_CHECK(c.setNames(names));
  // Taken last and thrown away, so the record starts empty after the preset and the names are in
  // place.
  c.takeLog();
}

// Hands one fault line to the simulated instrument. A case that wants both attempts of a request
// to fail sends the line twice.
void script(tqsimdrv::Control& c, const std::string& fault) {
  std::string reply = c.command("fault " + fault);
  if (reply != "ok") std::printf("       server: \"%s\"\n", reply.c_str());
  WT_CHECK(reply == "ok");
}

// Brings the DLL to a started state on the primary device object. The start-up requests are
// dropped from the record here, so a case sees its own requests from the first event on;
// checkStartup is the variant that verifies them.
void startPrimary(const Library& l, tqsimdrv::Control& c, const char* preset) {
  prepare(c, preset, TQSIM_NAME_PRIMARY);
  DeviceInfo info = {};
  WT_CHECK_EQ(l.startup(&info), 1);
  checkError(l, 0, 0);
  c.takeLog();
}

// After TQ_Shutdown the driver holds no request and no handle of the DLL.
void shutDownIdle(const Library& l, tqsimdrv::Control& c) {
  // Shut-down comes before the log is taken, so the pending and handle counts describe the driver
  // afterwards. The error check also requires shut-down to clear a code left by the case, such as
  // 1167 with flag 1. Taking the log empties the record, which a following checkStartup depends
  // on.
  l.shutdown();
  checkError(l, 0, 0);
  Log log = c.takeLog();
  WT_CHECK(log.taken);
  WT_CHECK_EQ(log.counts.pending, 0);
  WT_CHECK_EQ(log.counts.openHandles, 0);
}

// Starts the DLL and checks the whole record against startupRequests, so the record must be empty
// on entry: call it after prepare or shutDownIdle. It leaves the library started, with one handle
// open on the driver.
void checkStartup(const Library& l, tqsimdrv::Control& c, bool primary) {
  DeviceInfo info;
  // Filled with a pattern so that a field the DLL leaves unwritten does not pass as a plausible
  // zero.
  std::memset(&info, 0xA5, sizeof info);
  WT_CHECK_EQ(l.startup(&info), 1);
  checkError(l, 0, 0);
  WT_CHECK_EQ(info.modelCode, primary ? 770 : 769);
  WT_CHECK_EQ(info.calibrationVersion, tqsim::kCalibrationVersion);
  WT_CHECK(std::memcmp(info.serialNumber, kSerialNumber, 8) == 0);
  Log log = c.takeLog();
  checkServed(log, startupRequests(primary), primary ? TQSIM_FROM_PRIMARY : TQSIM_FROM_SECONDARY);
  WT_CHECK_EQ(log.counts.openHandles, 1);
  WT_CHECK_EQ(log.counts.pending, 0);
}

// Y over 100 frame periods of steady light.
double steadyY(const Library& l) {
  float rate = 0, x = 0, y = 0, z = 0;
  // Steady light has no refresh rate, so this call must fail with the warning; the measurement
  // after it must succeed all the same.
  WT_CHECK_EQ(l.getRefreshRate(&rate), 0);
  checkError(l, WARN_NO_REFRESH, 0);
  WT_CHECK_EQ(l.getXYZ(100, &x, &y, &z), 1);
  return y;
}

// Raises the Y offset of the steady-light matrix by 10 cd/m^2 through the DLL.
void raiseSteadyYOffset(const Library& l) {
  uint8_t stored[4] = {};
  for (uint16_t i = 0; i < 4; ++i) WT_CHECK_EQ(l.readEEPROM(kSteadyYOffset + i, &stored[i]), 1);
  // The float is stored most significant byte first. If it were 0.0, the new value 10.0 would be
  // 0x41200000 and go back as 41 20 00 00 to addresses 292 to 295.
  uint32_t bits = (uint32_t{stored[0]} << 24) | (uint32_t{stored[1]} << 16) |
                  (uint32_t{stored[2]} << 8) | stored[3];
  float offset;
  std::memcpy(&offset, &bits, sizeof offset);
  offset += 10.0f;
  std::memcpy(&bits, &offset, sizeof bits);
  for (uint16_t i = 0; i < 4; ++i) {
    WT_CHECK_EQ(l.writeEEPROM(kSteadyYOffset + i, static_cast<uint8_t>(bits >> (24 - 8 * i))), 1);
  }
}

// The first three cases form a chain: the first starts the library, the second measures with it
// and the third shuts it down. They cannot be reordered or run alone; the last two do their own
// start-up.
void runStartupCases(const Library& l, tqsimdrv::Control& c) {
  const tqsim::Display& display = *tqsim::findPreset("modulated-120");

  runCase("kernel driver: start-up on the primary device object, request by request", [&] {
    prepare(c, "modulated-120", TQSIM_NAME_PRIMARY);
    checkStartup(l, c, true);
  });

  runCase("kernel driver: refresh rate and X, Y, Z of the display behind the driver", [&] {
    checkRefreshRate(l, display);
    checkMeasuresPreset(l, display);
  });

  runCase("kernel driver: EEPROM round trip, shut-down, a second start-up", [&] {
    uint8_t before = 0, neighbour = 0, after = 0, neighbourAfter = 0;
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &before), 1);
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress + 1, &neighbour), 1);
    // Writing the complement guarantees that the byte changes whatever it held, so a write without
    // effect is noticed.
    WT_CHECK_EQ(l.writeEEPROM(kFreeAddress, static_cast<uint8_t>(~before)), 1);
    shutDownIdle(l, c);
    // Started without prepare, because loading the preset gives a fresh instrument and the byte
    // written above has to survive. The neighbouring byte is read again to show that a one-byte
    // write leaves it alone.
    checkStartup(l, c, true);
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &after), 1);
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress + 1, &neighbourAfter), 1);
    WT_CHECK_EQ(after, static_cast<uint8_t>(~before));
    WT_CHECK_EQ(neighbourAfter, neighbour);
    checkRefreshRate(l, display);
    shutDownIdle(l, c);
  });

  runCase("kernel driver: only the secondary device object: model 769, no steady-light sets", [&] {
    prepare(c, "modulated-120", TQSIM_NAME_SECONDARY);
    checkStartup(l, c, false);
    shutDownIdle(l, c);
  });

  runCase("kernel driver: steady light uses the steady-light sets on the primary device only", [&] {
    const double want = tqsim::findPreset("steady-white")->xyz.y;
    startPrimary(l, c, "steady-white");
    raiseSteadyYOffset(l);
    shutDownIdle(l, c);
    // The second start-up reads the row at 292 with the raised offset, so Y must come out 10 above
    // the preset's value.
    DeviceInfo info = {};
    WT_CHECK_EQ(l.startup(&info), 1);
    checkNear("Y on the primary device", steadyY(l), want + 10.0, want, 0.005);
    shutDownIdle(l, c);
    // Changes the names alone and keeps the instrument with its raised offset. A secondary
    // start-up does not read the rows from 256 on, so Y must be back at the preset's value.
    WT_CHECK(c.setNames(TQSIM_NAME_SECONDARY));
    WT_CHECK_EQ(l.startup(&info), 1);
    checkNear("Y on the secondary device", steadyY(l), want, want, 0.005);
    shutDownIdle(l, c);
  });
}

// Each case starts the library itself and ends with it shut down and the driver idle, so a fault
// script or a request does not carry over into the next one.
void runFaultCases(const Library& l, tqsimdrv::Control& c) {
  runCase("kernel driver: a request that never completes: two time-outs, two cancellations", [&] {
    startPrimary(l, c, "modulated-120");
    // One line for each of the two attempts; the read at the end of the case then finds no fault
    // left.
    script(c, "withhold 0xC4");
    script(c, "withhold 0xC4");
    uint8_t value = 0xEE;
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &value), 0);
    checkError(l, ERR_TIMEOUT, 0);
    // A failed read must leave the caller's byte as it was.
    WT_CHECK_EQ(value, 0xEE);
    Log log = c.takeLog();
    checkOutcomes(log, {"C4 cancelled 0xC0000120", "C4 cancelled 0xC0000120"});
    WT_CHECK_EQ(log.counts.pending, 0);
    // Each attempt waited its 5 s before the DLL cancelled it.
    for (size_t i = 0; i + 1 < log.events.size(); i += 2) {
      double waited = seconds(log.events[i].time, log.events[i + 1].time);
      std::printf("       attempt %u cancelled after %.3f s\n", static_cast<unsigned>(i / 2 + 1),
                  waited);
      WT_CHECK(waited >= 4.95 && waited < 6.0);
    }
    // The instrument answers the next request.
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &value), 1);
    shutDownIdle(l, c);
  });

  runCase("kernel driver: requests failed at once: the system's code, flag 1, two attempts", [&] {
    startPrimary(l, c, "modulated-120");
    // The driver's NTSTATUS beside the Win32 code Windows translates it to, which the DLL must
    // pass on with the system flag set: 0xC000009D becomes 1167, ERROR_DEVICE_NOT_CONNECTED.
    const struct {
      LONG status;
      uint32_t code;
    } cases[] = {{tqsimdrv::kStatusDeviceNotConnected, 1167},
                 {tqsimdrv::kStatusIoTimeout, 121},
                 {tqsimdrv::kStatusUnsuccessful, 31},
                 {tqsimdrv::kStatusDataError, 23},
                 {tqsimdrv::kStatusInvalidDeviceRequest, 1}};
    for (const auto& f : cases) {
      // Queued twice because each attempt uses up one entry; with a single entry the second
      // attempt would be answered and the read would succeed.
      WT_CHECK(c.completeAtOnce(kEepromRead, f.status));
      WT_CHECK(c.completeAtOnce(kEepromRead, f.status));
      uint8_t value = 0;
      WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &value), 0);
      checkError(l, f.code, 1);
      char line[32];
      std::snprintf(line, sizeof line, "C4 at once 0x%lX", static_cast<unsigned long>(f.status));
      checkOutcomes(c.takeLog(), {line, line});
    }
    // Refused once, answered at the second attempt: success, and the first attempt's code stays.
    WT_CHECK(c.completeAtOnce(kEepromRead, tqsimdrv::kStatusDeviceNotConnected));
    uint8_t value = 0;
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &value), 1);
    checkError(l, 1167, 1);
    checkOutcomes(c.takeLog(), {"C4 at once 0xC000009D", "C4 answered 0x0"});
    shutDownIdle(l, c);
  });

  runCase("kernel driver: a request that pends, then fails, is not sent again", [&] {
    startPrimary(l, c, "modulated-120");
    // The status maps to the same code 23 as the data error in the case above, but there the
    // request failed at once and was tried twice. Here it was accepted first, so one ending is
    // expected.
    script(c, "driver-status 0xC4 0xC000003E");
    uint8_t value = 0;
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &value), 0);
    checkError(l, 23, 1);
    checkOutcomes(c.takeLog(), {"C4 answered 0xC000003E"});
    shutDownIdle(l, c);
  });

  runCase("kernel driver: requests completed in the dispatch routine, with and without data", [&] {
    startPrimary(l, c, "modulated-120");
    uint8_t before = 0;
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &before), 1);
    // The write completes at once without reaching the instrument, so its byte stays.
    WT_CHECK(c.completeAtOnce(kEepromWrite, tqsimdrv::kStatusSuccess, 8));
    WT_CHECK_EQ(l.writeEEPROM(kFreeAddress, static_cast<uint8_t>(~before)), 1);
    checkError(l, 0, 0);
    uint8_t after = 0;
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &after), 1);
    WT_CHECK_EQ(after, before);
    // A read that completes at once with 2 of its 4 bytes is a bad reply.
    WT_CHECK(c.completeAtOnce(kEepromRead, tqsimdrv::kStatusSuccess, 2));
    WT_CHECK_EQ(l.readEEPROM(kFreeAddress, &after), 0);
    checkError(l, ERR_BAD_REPLY, 0);
    // Five lines for four calls: the write contributes two, a C4 read and then its C5. The short
    // reply at the end appears once, so a bad reply is not retried.
    checkOutcomes(c.takeLog(), {"C4 answered 0x0", "C4 answered 0x0", "C5 at once 0x0",
                                "C4 answered 0x0", "C4 at once 0x0"});
    shutDownIdle(l, c);
  });

  runCase("kernel driver: a measurement packet of the wrong size: ERR_BAD_REPLY, once", [&] {
    startPrimary(l, c, "modulated-120");
    checkRefreshRate(l, *tqsim::findPreset("modulated-120"));
    // Drops the requests of the refresh-rate measurement, so the list below covers getXYZ alone.
    c.takeLog();
    script(c, "wrong-size 0xC1");
    float x = 0, y = 0, z = 0;
    WT_CHECK_EQ(l.getXYZ(20, &x, &y, &z), 0);
    checkError(l, ERR_BAD_REPLY, 0);
    Log log = c.takeLog();
    std::vector<std::string> want = {"C2 answered 0x0", "bulk answered 0x0", "C1 answered 0x0"};
    want.insert(want.end(), 10, "bulk answered 0x0");
    checkOutcomes(log, want);
    // The last packet reports 4 bytes instead of 8 with status 0, so the byte count is the sole
    // sign of the fault.
    WT_CHECK(!log.events.empty() && log.events.back().information == 4);
    // The same call must work again at once, without a new start-up.
    WT_CHECK_EQ(l.getXYZ(20, &x, &y, &z), 1);
    shutDownIdle(l, c);
  });

  runCase("kernel driver: a first packet 5.5 s late, within its allowance of 7.56 s", [&] {
    startPrimary(l, c, "modulated-120");
    // 5.5 s is longer than the 5 s after which an EEPROM read is cancelled, so a DLL using that
    // limit here would show a cancelled bulk read.
    script(c, "late 0xC1 5500");
    uint32_t counts[8] = {}, ticks[8] = {};
    WT_CHECK_EQ(l.getReadings(10000, counts, ticks, 1), 1);
    checkError(l, 0, 0);
    Log log = c.takeLog();
    std::vector<std::string> want = {"C1 answered 0x0"};
    want.insert(want.end(), 10, "bulk answered 0x0");
    checkOutcomes(log, want);
    // Eleven requests make 22 events. Events 2 and 3 are the arrival and the answer of the first
    // bulk read, after the pair of the C1 request.
    if (log.events.size() == 22) {
      double waited = seconds(log.events[2].time, log.events[3].time);
      std::printf("       first packet after %.3f s\n", waited);
      WT_CHECK(waited >= 5.45 && waited < 7.5);
    }
    shutDownIdle(l, c);
  });
}

}  // namespace

// Expects a freshly loaded library and a control device already opened by the caller. Either
// precondition failing counts as one failed case and ends the group, since the cases call the
// exports through their pointers without testing them for null.
void runKernelDriverCases(Library& l, tqsimdrv::Control& control) {
  if (!l.complete()) {
    runCase("kernel driver: all exports present",
            [] { wintest::fail(__FILE__, __LINE__, "the driver path needs all eleven exports"); });
    return;
  }
  if (!control.isOpen()) {
    runCase("kernel driver: the test driver's control device opens", [] {
      wintest::fail(__FILE__, __LINE__, "tqsimdrv.sys runs, with tqsimdrv-server serving it");
    });
    return;
  }
  runStartupCases(l, control);
  runFaultCases(l, control);
}

}  // namespace wintest
