// The library's exports against the simulated instrument, over the driver stand-in (primary and
// secondary device object) and over the in-process serial callbacks. X, Y, Z are measured over
// kFrames = 100 frame periods.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/instrument_state.h"
#include "standin/driver_model.h"
#include "tqsense/tqsense.h"
#include "tqsim/simulator.h"
#include "tqsim/standin_device.h"

namespace {

constexpr uint16_t kFrames = 100;

enum class Link { kPrimary, kSecondary, kSerial };

const char* linkName(Link link) {
  switch (link) {
    case Link::kPrimary:
      return "primary";
    case Link::kSecondary:
      return "secondary";
    case Link::kSerial:
      return "serial";
  }
  return "?";
}

// The export gets the address of a local flag, so callers that want the code alone can leave the
// argument out.
uint32_t lastError(uint8_t* isSystem = nullptr) {
  uint8_t flag = 0;
  uint32_t code = TQ_GetDetailedError(&flag);
  if (isSystem != nullptr) *isSystem = flag;
  return code;
}

// A fresh process: library state, kernel stand-in and one simulated instrument.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override {
    // Shutdown has to come before the two checks, because blocks the library still holds would be
    // counted as live. Some tests have already shut down by then, so a second TQ_Shutdown in a row
    // must be accepted.
    TQ_Shutdown();
    EXPECT_EQ(standin::violations(), std::vector<std::string>{});
    EXPECT_EQ(standin::liveHeapBlocks(), 0);
  }

  void fresh() {
    // The device was built on a reference to *sim, so it goes first; the other order would leave
    // it pointing at a destroyed simulator. Assigning a new InstrumentState then drops what the
    // last start-up left in the library.
    device.reset();
    sim.reset();
    standin::reset();
    tqsense::state = tqsense::InstrumentState{};
  }

  void attach(const std::string& preset, Link link, tqsim::Options options = {}) {
    sim = tqsim::Simulator::create(preset, options);
    ASSERT_NE(sim, nullptr) << preset;
    this->link = link;
    if (link != Link::kSerial) {
      device = std::make_unique<tqsim::StandinDevice>(*sim);
      device->install(link == Link::kPrimary ? tqsim::DeviceObject::kPrimary
                                             : tqsim::DeviceObject::kSecondary);
    }
  }

  uint8_t startup() {
    return link == Link::kSerial ? TQ_StartupComm(&info, sim->serialCallbacks())
                                 : TQ_Startup(&info);
  }

  // Demands success, so tests that expect start-up to fail, or set a fault before it, call
  // attach() and the start-up export themselves.
  void start(const std::string& preset, Link link) {
    attach(preset, link);
    ASSERT_EQ(startup(), 1) << preset << " over " << linkName(link) << ": " << std::hex
                            << lastError();
  }

  std::unique_ptr<tqsim::Simulator> sim;
  std::unique_ptr<tqsim::StandinDevice> device;
  Link link = Link::kPrimary;
  DeviceInfo info{};
};

const Link kLinks[] = {Link::kPrimary, Link::kSecondary, Link::kSerial};

TEST_F(SimulatorTest, StartsOverEveryLinkWithTheFactoryCalibration) {
  // The model code depends on the link: 770 is expected through the primary device object alone,
  // 769 through the secondary one and the serial callbacks, although the preset is the same.
  struct Case {
    Link link;
    uint16_t modelCode;
  } cases[] = {{Link::kPrimary, 770}, {Link::kSecondary, 769}, {Link::kSerial, 769}};
  for (const Case& c : cases) {
    fresh();
    start("steady-white", c.link);
    EXPECT_EQ(info.modelCode, c.modelCode) << linkName(c.link);
    EXPECT_EQ(info.calibrationVersion, tqsim::kCalibrationVersion);
    auto serial = sim->serialNumber();
    EXPECT_EQ(std::memcmp(info.serialNumber, serial.data(), 8), 0);
    EXPECT_EQ(sim->status(), 0);
    TQ_Shutdown();
  }
}

TEST_F(SimulatorTest, StartsAgainAfterShutdownOnTheSameInstrument) {
  start("modulated-white", Link::kPrimary);
  TQ_Shutdown();
  EXPECT_EQ(startup(), 1) << std::hex << lastError();
  TQ_Shutdown();
  // The third start reaches the same simulator through the callbacks although it was attached as a
  // driver device, so nothing of the driver link may survive TQ_Shutdown. The fixture's link
  // member still says kPrimary here, which is why startup() is not used.
  EXPECT_EQ(TQ_StartupComm(&info, sim->serialCallbacks()), 1) << std::hex << lastError();
}

TEST_F(SimulatorTest, RefreshRateOfModulatedPresetsWithinOneHundredthOfAHertz) {
  for (const tqsim::Display& d : tqsim::presets()) {
    // Only kModulated presets are compared with refreshHz. Pulse-width presets are left out: their
    // light rises at the backlight frequency rather than once per frame.
    if (d.waveform != tqsim::Waveform::kModulated) continue;
    for (Link l : kLinks) {
      fresh();
      start(d.name, l);
      float rate = 0.0f;
      EXPECT_EQ(TQ_GetRefreshRate(&rate), 1) << d.name << " " << linkName(l);
      EXPECT_NEAR(rate, d.refreshHz, 0.01) << d.name << " " << linkName(l);
      EXPECT_EQ(tqsense::state.steadyLight, 0);
    }
  }
}

TEST_F(SimulatorTest, SteadyPresetsReportNoRefresh) {
  for (const tqsim::Display& d : tqsim::presets()) {
    if (d.waveform != tqsim::Waveform::kSteady) continue;
    for (Link l : kLinks) {
      fresh();
      start(d.name, l);
      float rate = 0.0f;
      // The call returns 0 and still fills in a rate: steady light has no period to measure, so 60
      // Hz is both reported and stored as the rate that frame counts are converted with.
      EXPECT_EQ(TQ_GetRefreshRate(&rate), 0) << d.name;
      EXPECT_EQ(lastError(), static_cast<uint32_t>(WARN_NO_REFRESH)) << d.name;
      EXPECT_EQ(rate, 60.0f);
      EXPECT_EQ(tqsense::state.steadyLight, 1);
      EXPECT_EQ(tqsense::state.refreshRate, 60.0f);  // the period request answered status 2
    }
  }
}

// Every preset, every link: X, Y and Z within 0.5 % of the display's values over kFrames.
TEST_F(SimulatorTest, TristimulusWithinHalfAPercentOfTheDisplay) {
  for (const tqsim::Display& d : tqsim::presets()) {
    for (Link l : kLinks) {
      fresh();
      start(d.name, l);
      float rate = 0.0f;
      // The return value is ignored on purpose, since steady presets answer 0 here and are
      // measured all the same.
      TQ_GetRefreshRate(&rate);
      float x = 0, y = 0, z = 0;
      ASSERT_EQ(TQ_GetXYZ(kFrames, &x, &y, &z), 1) << d.name << " " << std::hex << lastError();
      std::string where = d.name + " over " + linkName(l);
      EXPECT_NEAR(x, d.xyz.x, 0.005 * d.xyz.x) << where;
      EXPECT_NEAR(y, d.xyz.y, 0.005 * d.xyz.y) << where;
      EXPECT_NEAR(z, d.xyz.z, 0.005 * d.xyz.z) << where;
    }
  }
}

// The correction rows carry a small trim: without them the values are off by about 0.1 %.
TEST_F(SimulatorTest, UncorrectedValuesShowTheCorrectionIsApplied) {
  start("modulated-white", Link::kPrimary);
  float rate = 0.0f;
  ASSERT_EQ(TQ_GetRefreshRate(&rate), 1);
  float x = 0, y = 0, z = 0, ux = 0, uy = 0, uz = 0;
  ASSERT_EQ(TQ_GetXYZ(kFrames, &x, &y, &z), 1);
  // The last argument 0 leaves the correction out. The two assertions share one bound from both
  // sides: for a Z of 100 the uncorrected value must be more than 0.05 away from the corrected
  // one, and the corrected one within 0.05 of the display.
  ASSERT_EQ(TQ_GetXYZEx(kFrames, &ux, &uy, &uz, 0), 1);
  EXPECT_GT(std::fabs(uz - z), 0.0005 * z);
  EXPECT_NEAR(z, sim->display().xyz.z, 0.0005 * sim->display().xyz.z);
}

float decodeFloat(const uint8_t b[4]) {
  // The instrument stores floats with the most significant byte first, so the bits are built by
  // shifts and do not depend on the host's byte order. The bytes 0x41 0x20 0x00 0x00 give
  // 0x41200000, which is 10.0.
  uint32_t bits = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Raises the Y offset of the steady-light matrix by 10 cd/m^2 through TQ_WriteEEPROM and starts
// again: only steady light on the primary device moves.
TEST_F(SimulatorTest, SteadyLightSetsAreUsedOnThePrimaryDeviceOnly) {
  // The steady-light matrix starts at 256 and its rows are 36 bytes long: one offset and eight
  // channel weights of four bytes each. Row 1 is Y, so its offset lies at 292.
  const uint16_t kSteadyYOffset = 256 + 36;
  struct Case {
    const char* preset;
    Link link;
    double shift;
  } cases[] = {
      {"steady-white", Link::kPrimary, 10.0},
      {"steady-white", Link::kSecondary, 0.0},
      {"modulated-white", Link::kPrimary, 0.0},
  };
  for (const Case& c : cases) {
    fresh();
    start(c.preset, c.link);
    uint8_t stored[4];
    for (int i = 0; i < 4; ++i) stored[i] = sim->memory(kSteadyYOffset + i);
    float raised = decodeFloat(stored) + 10.0f;
    uint32_t bits;
    std::memcpy(&bits, &raised, 4);
    for (int i = 0; i < 4; ++i) {
      // Bytes are written one at a time, highest first: i = 0 shifts by 24 and i = 3 by 0,
      // matching decodeFloat().
      ASSERT_EQ(TQ_WriteEEPROM(kSteadyYOffset + i, static_cast<uint8_t>(bits >> (24 - 8 * i))), 1);
    }
    TQ_Shutdown();
    ASSERT_EQ(startup(), 1);
    float rate = 0.0f, x = 0, y = 0, z = 0;
    TQ_GetRefreshRate(&rate);
    ASSERT_EQ(TQ_GetXYZ(kFrames, &x, &y, &z), 1);
    double expected = sim->display().xyz.y + c.shift;
    // The tolerance is 0.5 % of Y, at most 2.5 for a display of 500 cd/m^2, so a shift of 10
    // cannot be mistaken for noise in either direction.
    EXPECT_NEAR(y, expected, 0.005 * sim->display().xyz.y) << c.preset << " " << linkName(c.link);
  }
}

// Free-running counts and edge times against the channel model's rates.
TEST_F(SimulatorTest, RawReadingsFollowTheChannelModel) {
  for (Link l : kLinks) {
    fresh();
    start("green-primary", l);
    uint32_t counts[8], ticks[8];
    const uint32_t kMicros = 500000;
    ASSERT_EQ(TQ_GetReadings(kMicros, counts, ticks, 1), 1) << std::hex << lastError();
    auto rates = tqsim::channelRates(sim->display().xyz);
    for (int c = 0; c < 8; ++c) {
      EXPECT_NEAR(counts[c], rates[c] * kMicros / 1e6, 1.0) << linkName(l) << " channel " << c;
      // The last and first edge of n evenly spaced pulses are n - 1 periods apart. At 1000 pulses
      // per second, half a second gives 500 counts and a span of 499,000 us, not 500,000.
      EXPECT_NEAR(ticks[c], (counts[c] - 1) * 1e6 / rates[c], 1.0) << "channel " << c;
    }
    uint32_t raw = 0;
    ASSERT_EQ(TQ_GetRawUnfiltered(60, &raw), 1);  // 60 frames at the default 60 Hz: one second
    EXPECT_NEAR(raw, rates[0], 1.0);
  }
}

TEST_F(SimulatorTest, CalibrationMemoryWriteThenReadBack) {
  for (Link l : kLinks) {
    fresh();
    start("dim-grey", l);
    const uint16_t address = 0x0300;
    uint8_t before = 0, after = 0, neighbour = 0;
    // The instrument's write request carries two bytes, the addressed one and the next. The
    // neighbour is therefore read first and compared afterwards, to show that writing one byte
    // leaves it as it was.
    ASSERT_EQ(TQ_ReadEEPROM(address + 1, &neighbour), 1);
    ASSERT_EQ(TQ_ReadEEPROM(address, &before), 1);
    EXPECT_EQ(before, 0xFF);  // blank outside the map
    ASSERT_EQ(TQ_WriteEEPROM(address, 0x5A), 1) << linkName(l);
    ASSERT_EQ(TQ_ReadEEPROM(address, &after), 1);
    EXPECT_EQ(after, 0x5A) << linkName(l);
    EXPECT_EQ(sim->memory(address), 0x5A);
    EXPECT_EQ(sim->memory(address + 1), neighbour);
    uint8_t version = 0;
    ASSERT_EQ(TQ_ReadEEPROM(6, &version), 1);
    EXPECT_EQ(version, 0x02);
  }
}

// Flips one byte of the 400th configuration piece on its way to the instrument.
class CorruptingDevice : public standin::DriverModel {
 public:
  explicit CorruptingDevice(standin::DriverModel& inner) : inner_(inner) {}
  standin::IoCompletion handle(const standin::IoRequest& io) override {
    // The increment sits inside the && chain, so only configuration pieces are counted. The piece
    // travels in the output buffer even though it goes to the instrument, and it is altered there
    // before the inner device sees it. Piece 400 of 855 covers stream bytes 3192 to 3199, so byte
    // 3195 changes, well inside the image.
    if (io.code == tqwire::kIoctlControlRequest && io.inputSize >= 10 &&
        io.input[4] == tqwire::CMD_LOAD_CONFIG && ++pieces_ == 400 && io.output != nullptr) {
      io.output[3] ^= 0x01;
    }
    return inner_.handle(io);
  }

 private:
  standin::DriverModel& inner_;
  int pieces_ = 0;
};

// The callbacks are plain function pointers without a context argument, so the wrapped callbacks
// and the piece counter have to be globals.
SerialCallbacks* serialInner = nullptr;
int serialPieces = 0;
int32_t TQ_CALL corruptingWrite(const uint8_t* frame, int32_t* length) {
  // The caller's frame is const, hence the copy. A configuration frame has 20 bytes: ten of
  // header, eight of data and two closing ones. Index 13 is data byte 3, the same byte that
  // CorruptingDevice alters.
  std::vector<uint8_t> copy(frame, frame + *length);
  if (copy.size() == 20 && copy[3] == tqwire::CMD_LOAD_CONFIG && ++serialPieces == 400)
    copy[13] ^= 0x01;
  return serialInner->writeBytes(copy.data(), length);
}

TEST_F(SimulatorTest, CorruptedConfigurationStreamIsRefused) {
  attach("modulated-white", Link::kPrimary);
  // Removes the device that attach() installed, so that the corrupting one can take the primary
  // name. The original stays alive in the fixture, and requests are forwarded to it.
  standin::reset();
  CorruptingDevice corrupting(*device);
  standin::installDevice(tqsim::kPrimaryDeviceName, &corrupting);
  EXPECT_EQ(TQ_Startup(&info), 0);
  EXPECT_EQ(sim->status(), 2);
  // A refused configuration fails start-up without an error code; only the return value and the
  // instrument's status 2 show it.
  EXPECT_EQ(lastError(), 0u);
  EXPECT_EQ(tqsense::state.started, 0);

  fresh();
  attach("modulated-white", Link::kSerial);
  serialInner = sim->serialCallbacks();
  serialPieces = 0;
  // Works on a copy of the callback table. Changing *serialInner itself would make
  // corruptingWrite() call itself without end.
  SerialCallbacks wrapped = *serialInner;
  wrapped.writeBytes = corruptingWrite;
  EXPECT_EQ(TQ_StartupComm(&info, &wrapped), 0);
  EXPECT_EQ(sim->status(), 2);
  EXPECT_EQ(tqsense::state.started, 0);
  TQ_Shutdown();
  // The same instrument accepts the stream again after the next reset.
  EXPECT_EQ(TQ_StartupComm(&info, sim->serialCallbacks()), 1);
  EXPECT_EQ(sim->status(), 0);
}

TEST_F(SimulatorTest, MeasurementTimePassesOnTheVirtualClock) {
  start("modulated-white", Link::kPrimary);
  float rate = 0.0f;
  ASSERT_EQ(TQ_GetRefreshRate(&rate), 1);
  // Read after the refresh rate is known, so only the time of TQ_GetXYZ is counted. At 60 Hz the
  // bounds come to 1850 and 1883 ms.
  uint32_t before = standin::clockMs();
  float x, y, z;
  ASSERT_EQ(TQ_GetXYZ(kFrames, &x, &y, &z), 1);
  uint32_t spent = standin::clockMs() - before;
  // Level scan over 11 frames, at most a frame to the trigger, then 100 frames.
  EXPECT_GE(spent, 1000u * 111 / 60);
  EXPECT_LE(spent, 1000u * 113 / 60);
}

// One scripted fault and what TQ_GetXYZ and TQ_GetDetailedError must answer to it. The argument
// matters only for kLate, where it is the delay in milliseconds.
struct FaultCase {
  Link link;
  tqsim::Fault fault;
  uint8_t request;
  uint8_t result;
  uint32_t error;
  uint8_t isSystem;
  uint32_t argument = 0;
};

// Scripted faults on the first measurement after start-up, as the library reports them.
TEST_F(SimulatorTest, ScriptedFaultsReachTheHost) {
  const FaultCase cases[] = {
      // The driver link sends a measurement again after a time-out; the retry is answered.
      {Link::kPrimary, tqsim::Fault::kWithhold, 0xC1, 1, 0, 0},
      {Link::kPrimary, tqsim::Fault::kCutShort, 0xC1, 1, 0, 0},
      {Link::kPrimary, tqsim::Fault::kWrongSize, 0xC1, 0, ERR_BAD_REPLY, 0},
      {Link::kPrimary, tqsim::Fault::kWrongSize, 0xC2, 0, ERR_BAD_REPLY, 0},
      {Link::kPrimary, tqsim::Fault::kStatus1, tqsim::kAnyRequest, 0, WARN_DEVICE_STATUS_1, 0},
      {Link::kPrimary, tqsim::Fault::kStatus2, tqsim::kAnyRequest, 1, 0, 0},
      // A first packet 4 s late is within the allowance of the measurement's status packet.
      {Link::kPrimary, tqsim::Fault::kLate, 0xC1, 1, 0, 0, 4000},
      // Over the serial link the host's time-out status ends the request.
      {Link::kSerial, tqsim::Fault::kWithhold, 0xC1, 0, tqsim::kSerialTimeoutStatus, 1},
      {Link::kSerial, tqsim::Fault::kCutShort, 0xC1, 0, tqsim::kSerialTimeoutStatus, 1},
      {Link::kSerial, tqsim::Fault::kWrongSize, 0xC1, 0, ERR_BAD_REPLY, 0},
      {Link::kSerial, tqsim::Fault::kWrongSize, 0xC2, 0, ERR_BAD_REPLY, 0},
      {Link::kSerial, tqsim::Fault::kStatus1, tqsim::kAnyRequest, 0, WARN_DEVICE_STATUS_1, 0},
      {Link::kSerial, tqsim::Fault::kLate, 0xC1, 1, 0, 0, 4000},
  };
  for (const FaultCase& c : cases) {
    fresh();
    start("modulated-white", c.link);
    float rate = 0.0f;
    ASSERT_EQ(TQ_GetRefreshRate(&rate), 1);
    // Set only now, so that the requests of start-up and of the rate measurement do not use the
    // fault up.
    sim->injectFault(c.fault, c.request, c.argument);
    // The clock the link waits on: the stand-in's, or the simulator's behind the callbacks.
    auto clockMs = [&] {
      return c.link == Link::kSerial ? sim->clockMicros() / 1000 : uint64_t{standin::clockMs()};
    };
    uint64_t before = clockMs();
    float x = -1, y = -1, z = -1;
    uint8_t result = TQ_GetXYZ(kFrames, &x, &y, &z);
    uint64_t spent = clockMs() - before;
    uint8_t isSystem = 0;
    uint32_t error = lastError(&isSystem);
    std::string where = std::string(linkName(c.link)) + " fault " +
                        std::to_string(static_cast<int>(c.fault)) + " on " +
                        std::to_string(c.request);
    EXPECT_EQ(result, c.result) << where;
    EXPECT_EQ(error, c.error) << where;
    EXPECT_EQ(isSystem, c.isSystem) << where;
    // Status 1 makes the call return 0, yet the values are still delivered. Y was preset to -1, so
    // this check fails if they are not.
    if (c.error == WARN_DEVICE_STATUS_1) {
      EXPECT_NEAR(y, sim->display().xyz.y, 0.005 * sim->display().xyz.y) << where;
    }
    // A late answer adds its delay to the 111 frame periods of the measurement.
    if (c.fault == tqsim::Fault::kLate) {
      EXPECT_GE(spent, c.argument + 1000u * 111 / 60) << where;
    }
    // The next measurement is clean again.
    EXPECT_EQ(TQ_GetXYZ(kFrames, &x, &y, &z), 1) << where;
  }
}

TEST_F(SimulatorTest, PeriodStatusTwoFallsBackToSixtyHertz) {
  start("modulated-120", Link::kSerial);
  sim->injectFault(tqsim::Fault::kStatus2, 0xC3);
  float rate = 0.0f;
  // The light is modulated here, so the warning is WARN_DEVICE_STATUS_2 and not the
  // WARN_NO_REFRESH that steady presets get. The fault is used up by this call, and the next one
  // finds the true 120 Hz.
  EXPECT_EQ(TQ_GetRefreshRate(&rate), 0);
  EXPECT_EQ(lastError(), static_cast<uint32_t>(WARN_DEVICE_STATUS_2));
  EXPECT_EQ(rate, 60.0f);
  EXPECT_EQ(TQ_GetRefreshRate(&rate), 1);
  EXPECT_NEAR(rate, 120.0, 0.01);
}

TEST_F(SimulatorTest, StartupMeasurementWithStatusOneFailsStartup) {
  attach("steady-white", Link::kPrimary);
  // The fault must be in place before start-up, because it is meant for the measurement that
  // start-up makes itself.
  sim->injectFault(tqsim::Fault::kStatus1);
  EXPECT_EQ(TQ_Startup(&info), 0);
  EXPECT_EQ(lastError(), static_cast<uint32_t>(WARN_DEVICE_STATUS_1));
}

}  // namespace
