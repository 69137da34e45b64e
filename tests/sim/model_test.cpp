// The simulated instrument's model on its own: light, converters, counter engine, calibration
// memory, configuration check, serial frames, faults and time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "model.h"
#include "support/plain_image.h"
#include "tqsim/simulator.h"

namespace {

using tqsim::Reply;
using tqsim::Request;
using tqsim::Simulator;
using namespace tqsim::detail;

// Checks the simulated instrument layer by layer, without the library. Requests reach a Simulator
// in two ways: execute() takes a Request and returns the Reply at once, while receiveSerial() and
// the callbacks take framed bytes whose answer appears when the clock reaches it. The helpers
// build requests and decode replies by hand, so the expected byte layouts stand in this code and
// not in the simulator's own encoders. A new instrument has status 1; ready() resets and
// configures one, and tests that do not depend on the configuration use a bare Simulator.
constexpr uint8_t kLoadConfig = tqwire::CMD_LOAD_CONFIG, kMeasure = tqwire::CMD_MEASURE,
                  kScan = tqwire::CMD_SCAN_LEVELS, kPeriod = tqwire::CMD_MEASURE_PERIOD,
                  kRead = tqwire::CMD_EEPROM_READ, kWrite = tqwire::CMD_EEPROM_WRITE,
                  kStatus = tqwire::CMD_GET_STATUS, kReset = tqwire::CMD_RESET;

const tqsim::Display& preset(const char* name) {
  const tqsim::Display* d = tqsim::findPreset(name);
  // EXPECT does not stop the test and the pointer is dereferenced next, so callers must pass the
  // name of an existing preset.
  EXPECT_NE(d, nullptr) << name;
  return *d;
}

// The configuration stream the instrument must accept: the plain image, then 0xFF to the end of
// the last piece.
std::vector<uint8_t> validStream() {
  std::vector<uint8_t> s = testing_support::plainConfigImage();
  EXPECT_EQ(s.size(), 6818u);
  // The image of 6818 bytes is filled up with 22 bytes of 0xFF to 6840, which is exactly 855
  // pieces of eight.
  s.resize(6840, 0xFF);
  return s;
}

Request request(uint8_t code, uint32_t p24 = 0, std::vector<uint8_t> data = {}) {
  Request r;
  r.code = code;
  // The 24-bit parameter is spread over two fields: the top byte goes into the low half of value,
  // the middle byte into its high half, and the low byte into index. 166,666 is 0x028B0A and
  // becomes value 0x8B02 and index 0x000A.
  r.value = static_cast<uint16_t>(((p24 >> 16) & 0xFF) | (p24 & 0xFF00));
  r.index = static_cast<uint16_t>(p24 & 0xFF);
  r.data = std::move(data);
  return r;
}

Request readRequest(uint8_t code, uint16_t value, uint16_t length) {
  Request r;
  r.deviceToHost = true;
  r.code = code;
  r.value = value;
  r.index = length;
  r.replyLength = length;
  return r;
}

void sendStream(Simulator& sim, const std::vector<uint8_t>& stream) {
  // Steps by whole pieces, so the length must be a multiple of eight; otherwise the last iterator
  // would run past the end. An empty stream sends nothing.
  for (size_t at = 0; at < stream.size(); at += 8) {
    sim.execute(request(kLoadConfig, 0, {stream.begin() + at, stream.begin() + at + 8}));
  }
}

// A started instrument: reset and configured.
std::unique_ptr<Simulator> ready(const char* name, tqsim::Options options = {}) {
  auto sim = std::make_unique<Simulator>(preset(name), options);
  sim->execute(request(kReset));
  sendStream(*sim, validStream());
  EXPECT_EQ(sim->status(), 0);
  return sim;
}

uint32_t decodeCounter(const std::vector<uint8_t>& data, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 3; ++i) {
    uint8_t b = data[at + i];
    // Counters have three bytes, lowest first, each with its two halves swapped; the cast cuts off
    // what the left shift pushes above eight bits. The bytes 0x21 0x43 0x65 turn into 0x12 0x34
    // 0x56 and give 0x563412.
    v |= uint32_t{static_cast<uint8_t>((b << 4) | (b >> 4))} << (8 * i);
  }
  return v;
}

// One decoded measurement. The edges last and first are microseconds from the start of the window,
// while total keeps running from one measurement to the next.
struct Readings {
  uint8_t status;
  uint32_t last[8], first[8], total[8];
};

Readings decodeMeasure(const Reply& reply) {
  EXPECT_EQ(reply.data.size(), 80u);
  Readings r{};
  r.status = reply.data[0];
  for (int c = 0; c < 8; ++c) {
    // Byte 0 is the status. Three blocks of 24 bytes, eight channels of three bytes each, start at
    // 8, 32 and 56 and end the reply at 80.
    r.last[c] = decodeCounter(reply.data, 8 + 3 * c);
    r.first[c] = decodeCounter(reply.data, 32 + 3 * c);
    r.total[c] = decodeCounter(reply.data, 56 + 3 * c);
  }
  return r;
}

std::vector<uint8_t> measureData(uint16_t threshold, uint16_t shortWindow, uint16_t longWindow) {
  // All three numbers go in with the high byte first, at positions 1, 4 and 6. Tests that need no
  // trigger pass zeros, and counting then starts without waiting for a refresh.
  return {0,
          static_cast<uint8_t>(threshold >> 8),
          static_cast<uint8_t>(threshold),
          0,
          static_cast<uint8_t>(shortWindow >> 8),
          static_cast<uint8_t>(shortWindow),
          static_cast<uint8_t>(longWindow >> 8),
          static_cast<uint8_t>(longWindow)};
}

std::vector<uint8_t> periodData(uint16_t threshold, uint16_t count) {
  return {static_cast<uint8_t>(threshold >> 8),
          static_cast<uint8_t>(threshold),
          static_cast<uint8_t>(count >> 8),
          static_cast<uint8_t>(count),
          0x15,
          0xB3,
          0x7F,
          0xFF};  // shortWindow 5555, longWindow 32767
}

std::pair<uint16_t, uint16_t> levels(Simulator& sim, uint32_t window) {
  Reply r = sim.execute(request(kScan, window));
  EXPECT_EQ(r.data.size(), 8u);
  // The scan's two levels are 16-bit values with the high byte first, low level before high level.
  // The window is in microseconds.
  return {static_cast<uint16_t>((r.data[0] << 8) | r.data[1]),
          static_cast<uint16_t>((r.data[2] << 8) | r.data[3])};
}

TEST(PresetsTest, UniqueNamesWithinTheStatedRange) {
  for (const tqsim::Display& d : tqsim::presets()) {
    // Comparing addresses is what proves the names unique: of two presets with the same name, the
    // lookup could return only one, and the other would fail here.
    EXPECT_EQ(tqsim::findPreset(d.name), &d);
    EXPECT_GE(d.xyz.y, 0.5) << d.name;
    EXPECT_LE(d.xyz.y, 500.0) << d.name;
  }
  EXPECT_EQ(tqsim::findPreset("no-such-display"), nullptr);
  EXPECT_EQ(Simulator::create("no-such-display"), nullptr);
}

TEST(LightWaveformTest, AveragesToTheDisplayValuesOverEveryFrame) {
  for (const tqsim::Display& d : tqsim::presets()) {
    LightWaveform light(d);
    double t = 12345.6;
    double T = light.framePeriod();
    // The waveform has mean 1, so its integral over seven whole periods is 7 T wherever the
    // interval starts; the odd start time puts it in the middle of a frame.
    EXPECT_NEAR(light.integral(t + 7 * T) - light.integral(t), 7 * T, 1e-6 * T) << d.name;
    if (!light.modulated()) continue;
    double k = light.nextRefresh(t);
    EXPECT_GT(k, t);
    // Light jumps to its peak at the refresh and falls from there. It is therefore still at the
    // trough just before k, the highest value after k lies at the start of the interval, and an
    // interval across k contains the trough.
    EXPECT_NEAR(light.at(k), light.peak(), 1e-9 * light.peak());
    EXPECT_NEAR(light.at(k - 1e-3), light.trough(), 1e-3 * light.trough());
    EXPECT_EQ(light.highest(k + 1, k + 2), light.at(k + 1));
    EXPECT_EQ(light.lowest(k - 2, k + 2), light.trough());
  }
}

// Pulses of adjacent windows add up, and a window holds rate x length pulses.
TEST(CounterEngineTest, CountsAndEdgesAsAConverterProducesThem) {
  for (const char* name : {"dim-grey", "bright-white", "modulated-144", "dim-grey-modulated"}) {
    CounterEngine engine(preset(name), {});
    auto rates = tqsim::channelRates(preset(name).xyz);
    double T = engine.light().framePeriod();
    double a = engine.light().nextRefresh(1e6), b = a + 50 * T, c = a + 120 * T;
    for (int ch = 0; ch < 8; ++ch) {
      ChannelCount ab = engine.count(ch, a, b), bc = engine.count(ch, b, c),
                   ac = engine.count(ch, a, c);
      // Equality is exact: a pulse on the border b must be counted in one of the two windows,
      // never in both and never in neither.
      EXPECT_EQ(ab.pulses + bc.pulses, ac.pulses) << name << " " << ch;
      // Holds for modulated light too because the window is 120 whole frames, over which the
      // waveform averages out. The remaining pulse of tolerance comes from where the window cuts
      // the pulse train.
      EXPECT_NEAR(ac.pulses, rates[ch] * (c - a) / 1e6, 1.0) << name << " " << ch;
      EXPECT_LE(ac.firstEdge, ac.lastEdge);
      EXPECT_LE(ac.lastEdge, c - a);
      if (!engine.light().modulated()) {
        // Evenly spaced pulses: the edges span (pulses - 1) periods.
        EXPECT_NEAR(ac.lastEdge - ac.firstEdge, (ac.pulses - 1) * 1e6 / rates[ch], 1e-3);
      }
    }
  }
}

TEST(CounterEngineTest, LevelsTellModulatedFromSteadyLight) {
  for (const tqsim::Display& d : tqsim::presets()) {
    auto sim = ready(d.name.c_str());
    // The window is ten frames at 60 Hz, long enough to see both the peak and the trough.
    auto [low, high] = levels(*sim, 166666);
    EXPECT_GE(low, kLevelDarkOffset) << d.name;
    if (d.waveform == tqsim::Waveform::kSteady) {
      EXPECT_EQ(low, high) << d.name;
    } else {
      // An integer division, so the true ratio must reach 5; a ratio of 4.9 gives 4 and fails.
      EXPECT_GE(high / low, 5) << d.name;
    }
  }
}

TEST(CounterEngineTest, PeriodOfModulatedLightAndNoneOnSteadyLight) {
  for (const tqsim::Display& d : tqsim::presets()) {
    auto sim = ready(d.name.c_str());
    auto [low, high] = levels(*sim, 166666);
    // A fifth of the way up from the low level: levels 100 and 600 give 200. On steady light both
    // levels are equal, so the threshold is the level itself and is never crossed.
    uint16_t threshold = static_cast<uint16_t>(low + (high - low) / 5);
    Reply r = sim->execute(request(kPeriod, 3333333, periodData(threshold, 100)));
    ASSERT_EQ(r.data.size(), 8u);
    // The total time of the 100 periods is a plain 24-bit number with the high byte first, unlike
    // the counters of a measurement. It stays 0 when the status is 2.
    uint32_t total = (uint32_t{r.data[1]} << 16) | (r.data[2] << 8) | r.data[3];
    if (d.waveform == tqsim::Waveform::kSteady) {
      EXPECT_EQ(r.data[0], 2) << d.name;
      EXPECT_EQ(total, 0u);
    } else {
      EXPECT_EQ(r.data[0], 0) << d.name;
      // A 240 Hz backlight rises every 4.17 ms: the 5.555 ms hold-off skips every other rise.
      double period = d.waveform == tqsim::Waveform::kPwm ? 2e6 / d.pwmHz : 1e6 / d.refreshHz;
      EXPECT_NEAR(total, 100 * period, 1.0) << d.name;
      // Threshold 0 is never crossed from below; nor is a window too short for 100 periods.
      EXPECT_EQ(sim->execute(request(kPeriod, 3333333, periodData(0, 100))).data[0], 2);
      EXPECT_EQ(sim->execute(request(kPeriod, 100000, periodData(threshold, 100))).data[0], 2);
    }
  }
}

TEST(CounterEngineTest, SynchronisedMeasureStartsAtARefresh) {
  auto sim = ready("modulated-white");
  auto [low, high] = levels(*sim, 183333);
  uint16_t threshold = static_cast<uint16_t>(low + (high - low) / 5);
  uint64_t before = sim->clockMicros();
  Reply r = sim->execute(request(kMeasure, 1666666, measureData(threshold, 5555, 32767)));
  Readings m = decodeMeasure(r);
  EXPECT_EQ(m.status, 0);
  // The scan took 183,333 us; the trigger waits for the next refresh (frame 11 at 183,333.3).
  double period = 1e6 / 60.0;
  // The quotient is rounded up to the first refresh after the scan. With before at 0, 183,333 /
  // 16,666.67 is just under 11, so counting starts at 183,333.3 us and the answer is ready about
  // 1,850,000 us in, which is 111 frames.
  double triggered = std::ceil((before + 183333) / period) * period;
  EXPECT_NEAR(static_cast<double>(r.readyMicros), triggered + 1666666, 2.0);
  // Light is brightest just after the refresh: every channel fires within its first microseconds.
  for (int c = 0; c < 8; ++c) EXPECT_LE(m.first[c], 5u) << c;

  // On steady light nothing rises past a threshold: counted unsynchronised, status 2.
  auto steady = ready("steady-white");
  auto [slow, shigh] = levels(*steady, 183333);
  EXPECT_EQ(decodeMeasure(steady->execute(request(kMeasure, 1000, measureData(slow, 5555, 32767))))
                .status,
            2);
}

TEST(CounterEngineTest, RunningTotalsWrapAtTwentyFourBitsAndResetClearsThem) {
  auto sim = ready("bright-white");
  auto rates = tqsim::channelRates(preset("bright-white").xyz);
  Readings first = decodeMeasure(sim->execute(request(kMeasure, 500000, measureData(0, 0, 0))));
  // 0xFFFFFF us is the longest window that fits the 24-bit parameter, nearly 16.8 seconds, chosen
  // so that the totals pass 2^24.
  Readings second = decodeMeasure(sim->execute(request(kMeasure, 0xFFFFFF, measureData(0, 0, 0))));
  for (int c = 0; c < 8; ++c) {
    EXPECT_NEAR(first.total[c], rates[c] * 0.5, 1.0) << c;
    // Totals are kept modulo 16,777,216, so 16,777,300 pulses read as 84. The first total is part
    // of the sum because measurements do not clear it.
    double expected = std::fmod(first.total[c] + rates[c] * 0xFFFFFF / 1e6, 16777216.0);
    EXPECT_NEAR(second.total[c], expected, 1.0) << c;  // the total wrapped
    EXPECT_LT(second.first[c], second.last[c]);
    EXPECT_LE(second.last[c], 0xFFFFFFu);
  }
  // A reset takes the configuration away as well as the totals, so the stream has to be sent
  // again. The short measurement then shows only its own pulses: rate times one millisecond.
  sim->execute(request(kReset));
  EXPECT_EQ(sim->status(), 1);
  sendStream(*sim, validStream());
  Readings fresh = decodeMeasure(sim->execute(request(kMeasure, 1000, measureData(0, 0, 0))));
  for (int c = 0; c < 8; ++c) EXPECT_NEAR(fresh.total[c], rates[c] * 1e-3, 1.0) << c;
}

TEST(CounterEngineTest, UnconfiguredInstrumentMarksMeasurementsWithStatusOne) {
  Simulator sim(preset("steady-white"));
  EXPECT_EQ(sim.status(), 1);
  // The reply still has its full 80 bytes, which decodeMeasure() checks; only the status byte
  // tells that the instrument was not configured.
  EXPECT_EQ(decodeMeasure(sim.execute(request(kMeasure, 500, measureData(0, 0, 0)))).status, 1);
}

TEST(CounterEngineTest, JitterMovesEdgesButNotCounts) {
  tqsim::Options jittery;
  jittery.jitterMicros = 3.0;
  auto a = ready("steady-white");
  auto b = ready("steady-white", jittery);
  Readings ra = decodeMeasure(a->execute(request(kMeasure, 100000, measureData(0, 0, 0))));
  Readings rb = decodeMeasure(b->execute(request(kMeasure, 100000, measureData(0, 0, 0))));
  int moved = 0;
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(ra.total[c], rb.total[c]);
    EXPECT_NEAR(rb.first[c], ra.first[c], 20.0);
    // Edges are whole microseconds, so a small shift can vanish in one channel. It is enough that
    // one edge in eight channels differs.
    moved += ra.first[c] != rb.first[c] || ra.last[c] != rb.last[c];
  }
  EXPECT_GT(moved, 0);
  // The same seed gives the same readings.
  auto c = ready("steady-white", jittery);
  Readings rc = decodeMeasure(c->execute(request(kMeasure, 100000, measureData(0, 0, 0))));
  EXPECT_EQ(std::memcmp(rb.last, rc.last, sizeof rb.last), 0);
}

float storedFloat(const Simulator& sim, uint16_t address) {
  uint32_t bits = 0;
  // The high byte comes first, so each step shifts the earlier bytes up by eight.
  for (int i = 0; i < 4; ++i) bits = (bits << 8) | sim.memory(address + i);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The stored sets, applied as the library applies them, give back the display's X, Y, Z.
TEST(CalibrationTest, StoredSetsRecoverTheTristimulusValues) {
  Simulator sim(preset("steady-white"));
  EXPECT_EQ(sim.memory(5), 0x03);
  EXPECT_EQ(sim.memory(6), 0x02);
  EXPECT_EQ(sim.serialNumber(), kSerialNumber);
  EXPECT_EQ(sim.memory(0), 0xFF);
  // White, two saturated colours, a very dark one and a bright one, so that weights which only fit
  // neutral light would be noticed.
  const tqsim::Tristimulus colours[] = {{95.047, 100, 108.883},
                                        {41.24, 21.26, 1.93},
                                        {18.05, 7.22, 95.05},
                                        {0.3, 0.5, 0.2},
                                        {300, 250, 10}};
  // The start addresses of a matrix and its correction, once for each of the two families. Three
  // rows of 36 bytes fit between them: 16 + 108 is 124, below 128.
  const std::pair<uint16_t, uint16_t> families[] = {{16, 128}, {256, 384}};
  for (auto [matrix, correction] : families) {
    for (const tqsim::Tristimulus& t : colours) {
      auto rates = tqsim::channelRates(t);
      double linear[3];
      for (int r = 0; r < 3; ++r) {
        // A row begins with its offset; the weight of channel c follows at position c + 1. The
        // offset is added once and the weights are multiplied by the pulse rates.
        linear[r] = storedFloat(sim, matrix + 36 * r);
        for (int c = 0; c < 8; ++c)
          linear[r] += storedFloat(sim, matrix + 36 * r + 4 * (c + 1)) * rates[c];
      }
      double truth[3] = {t.x, t.y, t.z};
      for (int r = 0; r < 3; ++r) {
        double out = 0;
        for (int j = 0; j < 3; ++j)
          out += storedFloat(sim, correction + 36 * r + 4 * j) * linear[j];
        // A correction row has nine places but only the first three are used above, so the other
        // six must be zero for the sum to be complete.
        for (int j = 3; j < 9; ++j) EXPECT_EQ(storedFloat(sim, correction + 36 * r + 4 * j), 0.0f);
        // The absolute 0.001 keeps the bound usable for the dark colour, where 1e-4 of 0.2 would
        // be just 0.00002.
        EXPECT_NEAR(out, truth[r], 1e-4 * truth[r] + 1e-3) << matrix << " row " << r;
      }
    }
  }
  // The two families differ in their weights.
  EXPECT_NE(storedFloat(sim, 16 + 4), storedFloat(sim, 256 + 4));
}

Request writeRequest(uint16_t carried, uint8_t value, uint8_t next, uint32_t guard, int skew,
                     bool serial) {
  std::vector<uint8_t> p = {
      static_cast<uint8_t>(guard >> 24), static_cast<uint8_t>(guard >> 16), value, next,
      static_cast<uint8_t>(guard >> 8),  static_cast<uint8_t>(guard),       0,     0};
  uint32_t sum = carried;
  for (int i = 0; i < 6; ++i) sum += p[i];
  // The checksum makes the carried address, the six bytes before it and itself add up to 0 modulo
  // 65,536. If the sum is 0x0700, the check is 0xF900. A skew other than 0 shifts it by a known
  // amount.
  uint16_t check = static_cast<uint16_t>(0u - sum + skew);
  p[6] = static_cast<uint8_t>(check >> 8);
  p[7] = static_cast<uint8_t>(check);
  Request r;
  r.code = kWrite;
  r.value = carried;
  r.data = p;
  r.serialLink = serial;
  return r;
}

TEST(CalibrationTest, GuardedWriteHonouredOnlyWithGuardAndChecksum) {
  // In the last case the skew of 0x1F00 cancels the offset, giving the checksum that belongs to
  // address 0x0400. It is refused, since over the serial link the sum has to cover the address as
  // carried, 0x2300.
  struct Case {
    const char* what;
    uint16_t carried;
    uint32_t guard;
    int skew;
    bool serial;
    bool written;
  } cases[] = {
      {"driver", 0x0400, tqsim::kWriteGuard, 0, false, true},
      {"serial, address offset", 0x0400 + 0x1F00, tqsim::kWriteGuard, 0, true, true},
      {"wrong guard", 0x0400, 0x54515753, 0, false, false},
      {"guard bytes swapped", 0x0400, 0x57525451, 0, false, false},
      {"checksum off by one", 0x0400, tqsim::kWriteGuard, 1, false, false},
      {"serial, checksum over the unshifted address", 0x2300, tqsim::kWriteGuard, 0x1F00, true,
       false},
  };
  for (const Case& c : cases) {
    // A new instrument for each case, so that 0xFF at both addresses means this write was refused.
    // The two bytes change together or not at all.
    Simulator sim(preset("dim-grey"));
    sim.execute(writeRequest(c.carried, 0x12, 0x34, c.guard, c.skew, c.serial));
    EXPECT_EQ(sim.memory(0x0400), c.written ? 0x12 : 0xFF) << c.what;
    EXPECT_EQ(sim.memory(0x0401), c.written ? 0x34 : 0xFF) << c.what;
  }
  Simulator sim(preset("dim-grey"));
  sim.execute(writeRequest(0xFFFF, 0x56, 0x78, tqsim::kWriteGuard, 0, false));
  EXPECT_EQ(sim.memory(0xFFFF), 0x56);
  EXPECT_EQ(sim.memory(0x0000), 0x78);  // the pair wraps to address 0
}

TEST(CalibrationTest, SerialReadsAreShiftedByTheOffset) {
  Simulator sim(preset("dim-grey"));
  Request r = readRequest(kRead, 0x1F05, 4);
  r.serialLink = true;
  // The offset 0x1F00 is taken off serial addresses, so 0x1F05 reads from address 5. The driver
  // read below names address 5 directly and gets the same first two bytes.
  EXPECT_EQ(sim.execute(r).data, (std::vector<uint8_t>{0x03, 0x02, 0xFF, 'T'}));
  EXPECT_EQ(sim.execute(readRequest(kRead, 5, 2)).data, (std::vector<uint8_t>{0x03, 0x02}));
}

TEST(ConfigCheckTest, OnlyTheExactStreamIsAccepted) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. They edit the valid
    // stream in place and change its length only by whole pieces, as sendStream() needs.
    void (*spoil)(std::vector<uint8_t>&);
    uint8_t status;
  } cases[] = {
      {"valid", [](std::vector<uint8_t>&) {}, 0},
      {"one piece short", [](std::vector<uint8_t>& s) { s.resize(s.size() - 8); }, 2},
      {"one piece more", [](std::vector<uint8_t>& s) { s.resize(s.size() + 8, 0xFF); }, 2},
      {"filler byte flipped", [](std::vector<uint8_t>& s) { s[3000] ^= 0x80; }, 2},
      {"crc byte flipped", [](std::vector<uint8_t>& s) { s[6817] ^= 0x01; }, 2},
      {"padding not 0xFF", [](std::vector<uint8_t>& s) { s[6839] = 0xFE; }, 2},
      {"version 2 with its crc",
       [](std::vector<uint8_t>& s) {
         s[5] = 0x02;
         // The checksum covers the first 6814 bytes and is stored behind them with the high byte
         // first. It is computed anew here, so the stream can only be refused for its changed byte
         // 5.
         uint32_t crc = crc32(s.data(), 6814);
         for (int i = 0; i < 4; ++i) s[6814 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
       },
       2},
      {"no pieces", [](std::vector<uint8_t>& s) { s.clear(); }, 1},
  };
  for (const Case& c : cases) {
    Simulator sim(preset("dim-grey"));
    sim.execute(request(kReset));
    std::vector<uint8_t> stream = validStream();
    c.spoil(stream);
    sendStream(sim, stream);
    EXPECT_EQ(sim.status(), c.status) << c.what;
    Reply status = sim.execute(readRequest(kStatus, 0, 8));
    // The status request answers in eight bytes, the status first and then zeros, and it works on
    // a refused instrument too.
    EXPECT_EQ(status.data, (std::vector<uint8_t>{c.status, 0, 0, 0, 0, 0, 0, 0})) << c.what;
  }
  Simulator sim(preset("dim-grey"));
  sim.execute(request(kReset));
  // A piece of the wrong length spoils the whole attempt: the complete valid stream behind it is
  // still refused, and only another reset would start a new one.
  sim.execute(request(kLoadConfig, 0, {1, 2, 3, 4, 5, 6, 7}));  // a piece of 7 bytes
  sendStream(sim, validStream());
  EXPECT_EQ(sim.status(), 2);
}

// --- serial frames

std::vector<uint8_t> frame(uint8_t type, uint8_t code, uint16_t value, uint16_t index,
                           uint16_t length, std::vector<uint8_t> data = {}) {
  // Ten header bytes with value, index and length low byte first, then the data and two closing
  // bytes. The length is passed separately because in a read request it is the number of bytes
  // wanted and no data follows.
  std::vector<uint8_t> f = {'K',
                            'A',
                            type,
                            code,
                            static_cast<uint8_t>(value),
                            static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(index),
                            static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8)};
  for (uint8_t b : data) f.push_back(b);
  f.push_back('P');
  f.push_back('O');
  return f;
}

std::vector<uint8_t> converse(Simulator& sim, const std::vector<uint8_t>& bytes) {
  sim.receiveSerial(bytes.data(), bytes.size());
  // A wait of -1 means that no complete request has arrived, and 0 that the answer is there
  // already. Only a positive wait moves the clock, exactly to the moment the answer is due.
  int64_t wait = sim.serialWaitMicros();
  if (wait > 0) sim.advanceTo(sim.clockMicros() + static_cast<uint64_t>(wait));
  return sim.takeSerial(1000);
}

// n of a reply frame, checking its framing.
int replyLength(const std::vector<uint8_t>& reply) {
  if (reply.size() < 12 || reply[0] != 'R' || reply[1] != 'U') return -1;
  int n = reply[8] | (reply[9] << 8);
  // The size is compared first, so the two closing bytes are looked up only when they exist.
  if (reply.size() != static_cast<size_t>(12 + n) || reply[10 + n] != 'P' || reply[11 + n] != 'O') {
    return -1;
  }
  return n;
}

TEST(SerialFramesTest, EveryRequestGetsOneReplyOfTheAgreedSize) {
  std::vector<uint8_t> eight(8, 0);
  // The expected n is the data length of the reply. Scan, period and measure go out as type 0x40
  // but still return data. The zero-filled write cannot pass its checksum, as the carried 0x1F00
  // alone is not 0, yet it is answered like the others.
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    int n;
  } cases[] = {
      {"reset", frame(0x40, kReset, 0, 0, 0), 0},
      {"status", frame(0xC0, kStatus, 0, 0, 8), 8},
      {"config piece", frame(0x40, kLoadConfig, 0, 0, 8, eight), 0},
      {"calibration read", frame(0xC0, kRead, 0x1F10, 36, 36), 36},
      {"calibration write", frame(0x40, kWrite, 0x1F00, 0, 8, eight), 0},
      {"level scan", frame(0x40, kScan, 0x0000, 0x00F4, 0), 8},
      {"period", frame(0x40, kPeriod, 0x0100, 0x00F4, 8, periodData(0, 100)), 8},
      {"measure", frame(0x40, kMeasure, 0x0100, 0x00F4, 8, eight), 80},
  };
  for (const Case& c : cases) {
    Simulator sim(preset("modulated-white"));
    EXPECT_EQ(replyLength(converse(sim, c.request)), c.n) << c.what;
  }
  Simulator sim(preset("modulated-white"));
  std::vector<uint8_t> reply = converse(sim, frame(0xC0, kRead, 0x1F05, 2, 2));
  // Takes off the ten header bytes and the two closing ones, which leaves the data.
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 10, reply.end() - 2),
            (std::vector<uint8_t>{0x03, 0x02}));
}

TEST(SerialFramesTest, StrayBytesAndBrokenFramesAreSkipped) {
  Simulator sim(preset("dim-grey"));
  // A 'K' without an 'A' behind it does not open a frame, so reading has to resume with the
  // following bytes.
  std::vector<uint8_t> bytes = {0x00, 'K', 'X', 'P'};
  std::vector<uint8_t> broken = frame(0xC0, kStatus, 0, 0, 8);
  broken[11] = 'Q';  // wrong closing: not a request
  bytes.insert(bytes.end(), broken.begin(), broken.end());
  std::vector<uint8_t> good = frame(0xC0, kStatus, 0, 0, 8);
  bytes.insert(bytes.end(), good.begin(), good.end());
  EXPECT_EQ(replyLength(converse(sim, bytes)), 8);
  // The log holds one entry, so the broken frame was dropped and not merely left unanswered.
  EXPECT_EQ(sim.requestLog(), std::vector<uint8_t>{kStatus});

  // A frame split over several writes is answered once it is complete.
  Simulator split(preset("dim-grey"));
  split.receiveSerial(good.data(), 5);
  EXPECT_EQ(split.serialWaitMicros(), -1);
  EXPECT_EQ(replyLength(converse(split, {good.begin() + 5, good.end()})), 8);
}

TEST(SerialFramesTest, ScriptedFaultsShapeTheReply) {
  // A status reply has 20 bytes: twelve of framing and eight of data. Cut short leaves 10 of them,
  // while the wrong size is a well-formed frame with four data bytes, 16 in all.
  struct Case {
    tqsim::Fault fault;
    size_t bytes;  // of the reply to CMD_GET_STATUS
    int n;
  } cases[] = {
      {tqsim::Fault::kWithhold, 0, -1},
      {tqsim::Fault::kCutShort, 10, -1},
      {tqsim::Fault::kWrongSize, 16, 4},
      {tqsim::Fault::kStatus1, 20, 8},  // applies to measurements only
  };
  for (const Case& c : cases) {
    Simulator sim(preset("dim-grey"));
    sim.injectFault(c.fault, kStatus);
    std::vector<uint8_t> reply = converse(sim, frame(0xC0, kStatus, 0, 0, 8));
    EXPECT_EQ(reply.size(), c.bytes) << static_cast<int>(c.fault);
    EXPECT_EQ(replyLength(reply), c.n) << static_cast<int>(c.fault);
    // One request only: the next is answered in full.
    EXPECT_EQ(replyLength(converse(sim, frame(0xC0, kStatus, 0, 0, 8))), 8);
  }
  // A fault for another request waits for it.
  Simulator sim(preset("dim-grey"));
  sim.injectFault(tqsim::Fault::kWithhold, kReset);
  EXPECT_EQ(replyLength(converse(sim, frame(0xC0, kStatus, 0, 0, 8))), 8);
  // A reset is normally answered with an empty frame of twelve bytes, so no bytes at all shows
  // that the fault waited through the status request before it.
  EXPECT_TRUE(converse(sim, frame(0x40, kReset, 0, 0, 0)).empty());
}

// The two faults of the driver link mark the reply with their argument, one request each, and
// leave its contents and the instrument's time alone; a late serial reply's bytes come later.
TEST(ScriptedFaultTest, LateAndDriverStatusCarryTheirArgument) {
  auto sim = ready("dim-grey");
  sim->injectFault(tqsim::Fault::kLate, kStatus, 700);
  sim->injectFault(tqsim::Fault::kDriverStatus, kMeasure, 0xC000009D);
  Reply late = sim->execute(readRequest(kStatus, 0, 8));
  EXPECT_EQ(late.lateMs, 700u);
  EXPECT_EQ(late.driverStatus, 0u);
  EXPECT_EQ(late.data.size(), 8u);
  // The delay stands only in lateMs; the instrument itself is ready at once. It is left to the
  // link to hold the reply back, as the serial wait of 700,000 us below shows.
  EXPECT_EQ(late.readyMicros, sim->clockMicros());
  EXPECT_EQ(sim->execute(readRequest(kStatus, 0, 8)).lateMs, 0u);
  Reply failed = sim->execute(request(kMeasure, 1000, measureData(0, 0, 0)));
  EXPECT_EQ(failed.driverStatus, 0xC000009Du);
  EXPECT_EQ(failed.lateMs, 0u);
  EXPECT_EQ(failed.data.size(), 80u);

  Simulator serial(preset("dim-grey"));
  serial.injectFault(tqsim::Fault::kLate, kStatus, 700);
  std::vector<uint8_t> f = frame(0xC0, kStatus, 0, 0, 8);
  serial.receiveSerial(f.data(), f.size());
  EXPECT_EQ(serial.serialWaitMicros(), 700000);
}

// --- the in-process callbacks and time

TEST(SerialCallbacksTest, ReadsWaitForTheMeasurementOnTheVirtualClock) {
  auto sim = ready("modulated-white");
  // The table is used as a host would use it: beforeRequest, then one write, then reads with a
  // time-out in seconds.
  SerialCallbacks* cb = sim->serialCallbacks();
  EXPECT_EQ(cb->structSize, sizeof(SerialCallbacks));
  std::vector<uint8_t> scan = frame(0x40, kScan, 0x8B02, 0x000A, 0);  // 166,666 us = 0x028B0A
  int32_t length = static_cast<int32_t>(scan.size());
  uint64_t before = sim->clockMicros();
  cb->beforeRequest();
  ASSERT_EQ(cb->writeBytes(scan.data(), &length), 0);
  uint8_t byte = 0;
  int32_t count = 1;
  // The answer takes 166 ms: a read that gives up after 0.1 s fails with the host's status.
  EXPECT_EQ(cb->readBytes(&byte, &count, 0, 0.1f), tqsim::kSerialTimeoutStatus);
  // A failed read uses up its whole time-out but not the pending answer. The next read waits only
  // for the remaining 66,666 us, not for its full five seconds.
  EXPECT_EQ(sim->clockMicros(), before + 100000);
  ASSERT_EQ(cb->readBytes(&byte, &count, 0, 5.0f), 0);
  EXPECT_EQ(byte, 'R');
  EXPECT_EQ(sim->clockMicros(), before + 166666);
  // beforeRequest drops what is left of the reply.
  cb->beforeRequest();
  EXPECT_EQ(cb->readBytes(&byte, &count, 0, 1.0f), tqsim::kSerialTimeoutStatus);
}

TEST(SerialCallbacksTest, ServeTheLatestInstanceAndNothingAfterItIsGone) {
  auto first = ready("dim-grey");
  SerialCallbacks* cb = first->serialCallbacks();
  auto second = ready("dim-grey");
  // Both instances return the same table, since its functions carry no context. The call on second
  // is what directs them to it.
  EXPECT_EQ(second->serialCallbacks(), cb);
  std::vector<uint8_t> f = frame(0x40, kReset, 0, 0, 0);
  int32_t length = static_cast<int32_t>(f.size());
  // ready() has already logged a reset and the configuration pieces, so both logs are emptied
  // before the single write.
  first->clearRequestLog();
  second->clearRequestLog();
  cb->writeBytes(f.data(), &length);
  EXPECT_TRUE(first->requestLog().empty());
  EXPECT_EQ(second->requestLog(), std::vector<uint8_t>{kReset});
  second.reset();
  uint8_t byte;
  int32_t count = 1;
  // The first simulator is still alive, but the callbacks do not fall back to it; with their
  // instance gone they answer a status other than 0.
  EXPECT_NE(cb->writeBytes(f.data(), &length), 0);
  EXPECT_NE(cb->readBytes(&byte, &count, 0, 0.0f), 0);
}

TEST(SerialCallbacksTest, RealTimeAnswersAfterTheMeasurement) {
  tqsim::Options real;
  real.time = tqsim::TimeMode::kReal;
  Simulator sim(preset("modulated-white"), real);
  std::vector<uint8_t> scan = frame(0x40, kScan, 0x0700, 0xD0, 0);  // 2,000 us = 0x0007D0
  sim.receiveSerial(scan.data(), scan.size());
  EXPECT_EQ(sim.serialBytesReady(), 0u);
  // In real time nothing moves the clock but time itself, so the answer to a scan of 2 ms cannot
  // be there directly after the request.
  EXPECT_GT(sim.serialWaitMicros(), 0);
  uint64_t before = sim.clockMicros();
  SerialCallbacks* cb = sim.serialCallbacks();
  uint8_t byte = 0;
  int32_t count = 1;
  ASSERT_EQ(cb->readBytes(&byte, &count, 0, 1.0f), 0);
  EXPECT_EQ(byte, 'R');
  // The bound is 1500 and not 2000 us because part of the scan has already passed when before is
  // read.
  EXPECT_GE(sim.clockMicros() - before, 1500u);
}

}  // namespace
