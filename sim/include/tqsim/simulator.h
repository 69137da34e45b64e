// A simulated tqsense instrument: a display under it, eight light-to-frequency channels, the
// counter engine, the calibration memory and the start-up checks, reachable over the serial frames
// (bytes in, bytes out, or the in-process SerialCallbacks record) and, on non-Windows builds, as
// a device object of the kernel stand-in (tqsim/standin_device.h).
//
//   auto sim = tqsim::Simulator::create("modulated-white");
//   DeviceInfo info;
//   TQ_StartupComm(&info, sim->serialCallbacks());
//
// Not thread-safe: one caller at a time, like the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tqsense/tqsense.h"
#include "tqsense_wire.h"

namespace tqsim {

using namespace tqwire;  // request codes, write guard, address shift, device names, framing

constexpr int kChannels = 8;

constexpr uint16_t kCalibrationVersion = 0x0302;
// The requests answered only when their measurement has ended, with reply packets.
constexpr bool isMeasurement(uint8_t code) {
  return code == CMD_MEASURE || code == CMD_SCAN_LEVELS || code == CMD_MEASURE_PERIOD;
}
// Status the in-process readBytes returns when no byte came within its time-out.
constexpr int32_t kSerialTimeoutStatus = 1460;

// Time-averaged tristimulus values in cd/m^2 (Y is the luminance).
struct Tristimulus {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// CIE 1931 chromaticity coordinates.
struct Chromaticity {
  double x = 0.0;
  double y = 0.0;
};

// How one channel's drive level (0 to 1) becomes its share of the channel's full light (0 to 1).
enum class ToneCurve {
  kPower,   // drive ^ gamma
  kSrgb,    // the sRGB curve: linear below 0.04045, else ((drive + 0.055) / 1.055) ^ 2.4
  kBt1886,  // the BT.1886 curve for the display's black and peak, with exponent gamma
  kTable,   // `table`: outputs at equally spaced drive levels from 0 to 1, interpolated linearly
};
struct ToneResponse {
  ToneCurve curve = ToneCurve::kSrgb;
  double gamma = 2.2;
  std::vector<double> table{};  // kTable: at least two values
};

// What a display shows: RGB of 0 to 255 (8-bit levels; fractions stand for finer steps) in a
// window under the instrument, on a grey background.
struct Patch {
  std::array<double, 3> rgb{{255.0, 255.0, 255.0}};
  double windowPercent = 100.0;  // the window's share of the screen area, above 0 to 100
  double background = 0.0;       // the grey level around the window, 0 to 255
  // Where the window sits in the room the screen leaves around it, as the pattern window places
  // it: fractions 0 to 1 of that room across and down (0, 0 the top left; centred by default).
  std::array<double, 2> at{{0.5, 0.5}};
};

// The screen's falloff away from its centre, at the centre of a window: the light is scaled by
// 1 - dimming r^2 + tilt[0] u + tilt[1] v, and its Z also by 1 - blueLoss r^2, with u and v the
// window centre's place from -1 (left, top edge) to 1 (right, bottom edge) and r^2 = (u^2 +
// v^2) / 2 (1 in the corners). All 0 (the default): the same everywhere.
struct Falloff {
  double dimming = 0.0;
  std::array<double, 2> tilt{{0.0, 0.0}};
  double blueLoss = 0.0;
};

// How a display turns the RGB it is shown into light. For each channel c the level rgb[c] / 255
// passes through videoCurves[c] (a video card's lookup table, when there is one), then
// drive = clip(gain[c] * level + offset[c], 0, 1), then the tone response; the three linear
// shares, each lowered by nonAdditivity times the mean share of the other two, weight the
// primaries, scaled so that full white is `white` at peakLuminance - blackLuminance, over a black
// of the white's chromaticity. Dimming: when the screen's mean luminance relative to the peak
// (its load: window and background weighted by their areas) exceeds dimmingLoad, all the light is
// scaled by (dimmingLoad / load) ^ dimmingExponent, as an OLED's power limit does.
struct DisplayModel {
  Chromaticity red{0.64, 0.33};
  Chromaticity green{0.30, 0.60};
  Chromaticity blue{0.15, 0.06};
  Chromaticity white{0.3127, 0.3290};
  double peakLuminance = 100.0;  // cd/m^2 of full white without dimming
  double blackLuminance = 0.0;   // cd/m^2
  std::array<ToneResponse, 3> tone{};
  std::array<double, 3> gain{{1.0, 1.0, 1.0}};
  std::array<double, 3> offset{{0.0, 0.0, 0.0}};
  double nonAdditivity = 0.0;
  double dimmingLoad = 1.0;  // 1: no dimming
  double dimmingExponent = 0.0;
  // Per channel, outputs from 0 to 1 at equally spaced levels from 0 to 1, interpolated
  // linearly; empty for none.
  std::array<std::vector<double>, 3> videoCurves{};
  Falloff falloff{};
};

// The settled X, Y, Z in cd/m^2 at the centre of the patch's window.
Tristimulus displayLight(const DisplayModel& model, const Patch& patch);

enum class Waveform {
  kSteady,     // constant light, as from a backlit panel
  kModulated,  // a bright step at each refresh decaying exponentially, as on an impulse display
  kPwm,        // a steady panel whose backlight is switched on and off (pulse-width modulation)
};

struct Display {
  std::string name;
  std::string description;
  Tristimulus xyz;  // time average over a frame (or a PWM cycle), at the start of the session
  double refreshHz = 60.0;  // used by modulated light only
  Waveform waveform = Waveform::kSteady;
  double decayMicros = 1500.0;  // time constant of the decay after each refresh
  double pwmHz = 0.0;           // kPwm: switching frequency
  double pwmDuty = 1.0;         // kPwm: the fraction of each cycle the backlight is on, (0, 1]
  // Warm-up: the luminance moves toward (1 + driftPercent / 100) times xyz with this time
  // constant, counted from the moment the display is shown; 0 for none.
  double driftPercent = 0.0;
  double driftMinutes = 0.0;
  // The light follows each change exponentially with this time constant (a panel's response
  // time); 0 for at once.
  double responseMicros = 0.0;
  // A display that shows RGB: the simulator then gives it the light displayLight(*model, patch).
  std::optional<DisplayModel> model{};
  Patch patch{};
};

// The built-in displays, from 0.5 to 500 cd/m^2.
const std::vector<Display>& presets();
// nullptr when there is no preset of that name.
const Display* findPreset(const std::string& name);

// The built-in displays that show RGB (each with a model, showing full white).
const std::vector<Display>& displayModels();
// nullptr when there is no display model of that name.
const Display* findDisplayModel(const std::string& name);

// Pulse rate of channel c = darkRate[c] + sensitivity[c] . (X, Y, Z), in Hz, with X, Y, Z the
// instantaneous light in cd/m^2.
struct ChannelModel {
  std::array<std::array<double, 3>, kChannels> sensitivity;  // Hz per cd/m^2
  std::array<double, kChannels> darkRate;                    // Hz
};
const ChannelModel& channelModel();
// Mean pulse rates of the eight channels under a display of these time-averaged values.
std::array<double, kChannels> channelRates(const Tristimulus& xyz);

enum class TimeMode {
  kVirtual,  // answers at once; the simulated clock advances by what each request takes
  kReal,     // answers after the time the request takes on a real instrument
};

// Whether the converters emit their pulses at random, as light does (shot noise and dark pulses
// as Poisson processes), or as exact integrate-and-fire converters.
enum class Noise {
  kOff,
  kOn,
  kInRealTime,  // on in real time, off in virtual time
};

struct Options {
  TimeMode time = TimeMode::kVirtual;
  double jitterMicros = 0.0;   // standard deviation of the pulse-edge jitter; 0 for none
  uint32_t seed = 0x54515349;  // seeds the converters' start phases, the noise and the jitter
  Noise noise = Noise::kInRealTime;
};
constexpr bool noiseOn(const Options& o) {
  return o.noise == Noise::kOn || (o.noise == Noise::kInRealTime && o.time == TimeMode::kReal);
}

// Scripted faults, each for the next request it applies to.
enum class Fault {
  kWithhold,  // no answer at all
  // the answer stops half-way: serial, half the reply frame; driver, only the first reply packet
  // of a measurement, or half the data stage
  kCutShort,
  kWrongSize,  // a complete answer with 4 data bytes too few (driver: the last packet short)
  kStatus1,    // the next CMD_MEASURE or CMD_MEASURE_PERIOD reports status 1
  kStatus2,    // ... status 2
  // the answer comes `argument` milliseconds later than it would, on the link's clock (for a
  // measurement, its first reply packet)
  kLate,
  // the driver completes the request (for a measurement, the read of its first reply packet)
  // with the NTSTATUS `argument`; only the Windows test driver's server carries it out
  kDriverStatus,
  // one byte inverted on the line: data byte `argument` of the answer, or of the request's data
  // stage when the answer carries none (the last byte when there are fewer)
  kCorrupt,
};
constexpr uint8_t kAnyRequest = 0;  // a fault for whatever request comes next

// One request as it reaches the instrument, whichever link carried it.
struct Request {
  bool deviceToHost = false;
  uint8_t code = 0;  // 0xC0 to 0xC7
  uint16_t value = 0;
  uint16_t index = 0;
  std::vector<uint8_t> data;  // host-to-device data stage
  uint32_t replyLength = 0;   // device-to-host: the bytes asked for
  bool serialLink = false;    // calibration addresses carry kSerialAddressOffset
};

// The instrument's answer. `data` is the device-to-host data stage, or for the measurement
// requests the reply packets one after the other (8 bytes, or 80 for CMD_MEASURE).
struct Reply {
  bool withheld = false;
  bool cutShort = false;
  bool wrongSize = false;
  uint32_t lateMs = 0;        // kLate
  uint32_t driverStatus = 0;  // kDriverStatus; 0 when the driver completes it as usual
  std::vector<uint8_t> data;
  uint64_t readyMicros = 0;  // simulated time at which the answer is complete
};

class Simulator {
 public:
  explicit Simulator(const Display& display, const Options& options = Options());
  // A preset or a display model by name; nullptr when there is neither.
  static std::unique_ptr<Simulator> create(const std::string& presetName,
                                           const Options& options = Options());
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  const Display& display() const;
  const Options& options() const;
  bool noisy() const;

  // Changes the light under the instrument, or the noise, from now on (in real time, from the end
  // of a measurement in progress). Drift starts again with the new display. A display with a
  // model is given the light of its patch.
  void setDisplay(const Display& display);
  void setNoise(bool on);
  // Shows a patch on the display's model, from now on: the light moves to the patch's with the
  // display's response time, and its warm-up goes on. False, changing nothing, when the display
  // has no model.
  bool showPatch(const Patch& patch);
  // Loads a video card's curves (per channel, outputs from 0 to 1 at equally spaced levels; all
  // empty for none) into the display's model, from now on, as showPatch changes the light. False,
  // changing nothing, when the display has no model.
  bool setVideoCurves(const std::array<std::vector<double>, 3>& curves);

  // The simulated clock in microseconds since creation. advanceTo moves virtual time forward
  // (never back); in real time it does nothing.
  uint64_t clockMicros() const;
  void advanceTo(uint64_t micros);

  // What CMD_GET_STATUS reports: 1 after reset, 0 after a valid configuration stream, else 2.
  uint8_t status() const;

  // Calibration memory (64 KiB), read and written directly as a factory programmer would.
  uint8_t memory(uint16_t address) const;
  void setMemory(uint16_t address, uint8_t value);
  std::array<uint8_t, 8> serialNumber() const;

  // `argument` is the delay of kLate and the status of kDriverStatus; the others take none.
  void injectFault(Fault fault, uint8_t request = kAnyRequest, uint32_t argument = 0);
  void clearFaults();
  // Faults injected and not yet carried out.
  size_t pendingFaults() const;

  // Request codes in the order received, since creation or clearRequestLog: the latest
  // kRequestLogLimit at most, so that a long session keeps a bounded record.
  static constexpr size_t kRequestLogLimit = 65536;
  const std::vector<uint8_t>& requestLog() const;
  void clearRequestLog();
  // Requests received since creation.
  uint64_t requestCount() const;

  // One request, whatever link carried it.
  Reply execute(const Request& request);

  // The serial frames: feed the bytes the host writes; take what the instrument sends. In real
  // time the reply bytes become available when the measurement has ended.
  void receiveSerial(const uint8_t* bytes, size_t count);
  size_t serialBytesReady() const;
  std::vector<uint8_t> takeSerial(size_t maxBytes);
  // Microseconds until the next reply byte is ready; -1 when nothing is pending.
  int64_t serialWaitMicros() const;
  void discardSerial();

  // The in-process callbacks. They carry no context, so they serve the instance that called this
  // last (and nothing once it is destroyed). The record stays valid for the process's life.
  SerialCallbacks* serialCallbacks();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tqsim
