// The instrument's answers to its eight requests, whichever link carried them.
#include <algorithm>
#include <cmath>
#include <optional>

#include "simulator_impl.h"

namespace tqsim {
namespace {

// Carries out requests on a simulated instrument and keeps the state they share: display, counter
// engine, configuration check, memory, scripted faults and clock. Each request is logged, takes at
// most one fault, waits for the one before it and then runs; its reply is shaped and damaged last.
// The public methods change or read that same state between requests. Display changes take effect
// only once the running request has ended.
bool isStatusFault(Fault f) {
  return f == Fault::kStatus1 || f == Fault::kStatus2;
}

// The requests whose reply opens with a status byte.
bool hasStatusByte(uint8_t code) {
  return code == CMD_MEASURE || code == CMD_MEASURE_PERIOD;
}

// The 24-bit parameter arrives most significant byte first in value low, value high, index low.
uint32_t parameter24(const Request& r) {
  // Value 0x3412 with index 0x56 gives 0x123456.
  return (uint32_t{static_cast<uint8_t>(r.value)} << 16) | (uint32_t{r.value} & 0xFF00) |
         (r.index & 0xFFu);
}

uint16_t word(const std::vector<uint8_t>& data, size_t at) {
  // A word that is not wholly inside the payload counts as 0, so short requests run with zero
  // settings.
  if (data.size() < at + 2) return 0;
  return static_cast<uint16_t>((data[at] << 8) | data[at + 1]);
}

uint64_t ceilMicros(double t) {
  // Rounded up so that a reply is not ready before the engine has finished.
  return static_cast<uint64_t>(std::ceil(t));
}

void invertByte(std::vector<uint8_t>& bytes, uint32_t at) {
  // A position past the end hits the last byte instead, so only empty data escapes the damage.
  if (!bytes.empty()) bytes[std::min<size_t>(at, bytes.size() - 1)] ^= 0xFF;
}

// A display with a model gives the light of its patch.
Display withLight(Display d) {
  if (d.model) d.xyz = displayLight(*d.model, d.patch);
  return d;
}

}  // namespace

Simulator::Impl::Impl(const Display& d, const Options& o)
    : display(withLight(d)), options(o), engine(display, o) {
  // The blank fill comes first, as the calibration is written over it.
  memory.fill(0xFF);
  detail::writeFactoryCalibration(memory);
}

uint64_t Simulator::Impl::now() const {
  // Virtual time stands still until advanceTo moves it; otherwise real time since origin counts.
  if (options.time == TimeMode::kVirtual) return virtualMicros;
  auto elapsed = std::chrono::steady_clock::now() - origin;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// The first scripted fault that applies to this request, marked on the reply; a forced status
// is returned.
uint8_t Simulator::Impl::takeFault(const Request& request, Reply& reply,
                                   std::optional<uint32_t>& corrupt) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    bool codeMatches = it->request == kAnyRequest || it->request == request.code;
    // A status fault meant for any request stays queued until one with a status byte comes along.
    if (!codeMatches || (isStatusFault(it->fault) && !hasStatusByte(request.code))) continue;
    // Copied first, because erase invalidates the iterator. Each fault works once.
    ScriptedFault f = *it;
    faults.erase(it);
    reply.withheld = f.fault == Fault::kWithhold;
    reply.cutShort = f.fault == Fault::kCutShort;
    reply.wrongSize = f.fault == Fault::kWrongSize;
    if (f.fault == Fault::kLate) reply.lateMs = f.argument;
    if (f.fault == Fault::kDriverStatus) reply.driverStatus = f.argument;
    if (f.fault == Fault::kCorrupt) corrupt = f.argument;
    return f.fault == Fault::kStatus1 ? 1 : f.fault == Fault::kStatus2 ? 2 : 0;
  }
  return 0;
}

// Serial requests carry the memory address plus kSerialAddressOffset.
uint16_t Simulator::Impl::memoryAddress(const Request& request) const {
  // The cast wraps modulo 65536, so the result always indexes the memory.
  return static_cast<uint16_t>(request.serialLink ? request.value - kSerialAddressOffset
                                                  : request.value);
}

// The guarded write: guard bytes 0, 1, 4, 5; the carried address and payload bytes 0 to 7 sum to
// 0 modulo 65536. It writes the pair: the new byte at a and the one it carries for a + 1.
void Simulator::Impl::writeCalibration(const Request& request) {
  const std::vector<uint8_t>& p = request.data;
  if (p.size() != 8) return;
  uint32_t guard = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[4]} << 8) | p[5];
  // Sums the address as carried, serial offset included, and not the translated one.
  uint32_t sum = request.value + p[0] + p[1] + p[2] + p[3] + p[4] + p[5] + word(p, 6);
  if (guard != kWriteGuard || (sum & 0xFFFF) != 0) return;
  uint16_t address = memoryAddress(request);
  memory[address] = p[2];
  // The cast wraps the second byte of a pair at 0xFFFF round to address 0.
  memory[static_cast<uint16_t>(address + 1)] = p[3];
}

Reply Simulator::Impl::execute(const Request& received) {
  // The oldest half goes when the log is full: a bounded record at a constant cost per request.
  if (log.size() >= kRequestLogLimit) log.erase(log.begin(), log.begin() + kRequestLogLimit / 2);
  log.push_back(received.code);
  // Keeps counting when the log is trimmed or cleared, so it can exceed the log's length.
  ++requests;
  // A request that arrives at 3000 while the last one runs until 5000 starts at 5000.
  uint64_t start = std::max(now(), busyUntil);
  Reply reply;
  reply.readyMicros = start;
  std::optional<uint32_t> corrupt;
  // Taken before the request runs, because a forced status goes into the engine and a corrupted
  // payload must be damaged before it is read.
  uint8_t forcedStatus = takeFault(received, reply, corrupt);
  Request request = received;
  bool answersData = request.deviceToHost || isMeasurement(request.code);
  // Without reply data the damage hits the payload instead. One inverted byte breaks the sum of a
  // valid calibration write, so writeCalibration drops it.
  if (corrupt && !answersData) invertByte(request.data, *corrupt);
  // An instrument that has not taken a valid configuration marks its measurements with status 1.
  uint8_t measureStatus = forcedStatus != 0 ? forcedStatus : (config.status() == 0 ? 0 : 1);

  detail::EngineResult measured;
  switch (request.code) {
    case CMD_LOAD_CONFIG:
      config.piece(request.data);
      break;
    case CMD_MEASURE:
      // Bytes 0 and 3 of this payload are skipped, whereas the period request below packs its
      // words from byte 0 on.
      measured = engine.measure(static_cast<double>(start),
                                {parameter24(request), word(request.data, 1), word(request.data, 4),
                                 word(request.data, 6)},
                                measureStatus);
      break;
    case CMD_SCAN_LEVELS:
      measured = engine.scanLevels(static_cast<double>(start), parameter24(request));
      break;
    case CMD_MEASURE_PERIOD:
      measured =
          engine.measurePeriod(static_cast<double>(start),
                               {parameter24(request), word(request.data, 0), word(request.data, 2),
                                word(request.data, 4), word(request.data, 6)},
                               measureStatus);
      break;
    case CMD_EEPROM_READ:
      for (uint32_t i = 0; i < request.replyLength; ++i) {
        // Each address wraps separately, so a read across 0xFFFF goes on at 0.
        reply.data.push_back(memory[static_cast<uint16_t>(memoryAddress(request) + i)]);
      }
      break;
    case CMD_EEPROM_WRITE:
      writeCalibration(request);
      break;
    case CMD_GET_STATUS:
      reply.data.assign(request.replyLength, 0);
      if (!reply.data.empty()) reply.data[0] = config.status();
      break;
    case CMD_RESET:
      // Clears the running totals and the configuration but leaves memory, faults and log alone.
      // Measurements then carry status 1 until a valid configuration arrives.
      engine.reset();
      config.reset();
      break;
    default:
      break;
  }
  if (isMeasurement(request.code)) {
    // The engine's packets set the length here; replyLength is ignored.
    reply.data = measured.packets;
    reply.readyMicros = std::max(start, ceilMicros(measured.endTime));
  } else if (request.deviceToHost) {
    // Pads with zeros, so an unknown code that asks for data still gets the length it requested.
    reply.data.resize(request.replyLength, 0);
  }
  // Must follow the resize above, which would fill the missing bytes up again.
  if (reply.wrongSize) reply.data.resize(reply.data.size() >= 4 ? reply.data.size() - 4 : 0);
  // Comes after the shortening, so the inverted byte is one that is still in the reply.
  if (corrupt && answersData) invertByte(reply.data, *corrupt);
  // Set for withheld replies too: the instrument spends the time whether or not an answer gets
  // through.
  busyUntil = reply.readyMicros;
  return reply;
}

Simulator::Simulator(const Display& display, const Options& options)
    : impl_(new Impl(display, options)) {}

std::unique_ptr<Simulator> Simulator::create(const std::string& presetName,
                                             const Options& options) {
  const Display* display = findPreset(presetName);
  // Presets are searched first, so a preset hides a display model of the same name.
  if (display == nullptr) display = findDisplayModel(presetName);
  if (display == nullptr) return nullptr;
  return std::unique_ptr<Simulator>(new Simulator(*display, options));
}

Simulator::~Simulator() {
  // Runs before impl_ is destroyed, so the callbacks are released while the simulator is still
  // whole.
  detail::unbindSerialCallbacks(this);
}

const Display& Simulator::display() const {
  return impl_->display;
}

const Options& Simulator::options() const {
  return impl_->options;
}

bool Simulator::noisy() const {
  return impl_->engine.noisy();
}

void Simulator::setDisplay(const Display& display) {
  impl_->display = withLight(display);
  // Starts when the running request ends, or now if idle. The warm-up drift starts afresh, unlike
  // in showPatch, which passes true to keep it.
  impl_->engine.show(impl_->display, static_cast<double>(std::max(impl_->now(), impl_->busyUntil)));
}

bool Simulator::showPatch(const Patch& patch) {
  Display& d = impl_->display;
  // Without a model there is no way to compute light from RGB, so the display stays as it was.
  if (!d.model) return false;
  d.patch = patch;
  d.xyz = displayLight(*d.model, patch);
  impl_->engine.show(d, static_cast<double>(std::max(impl_->now(), impl_->busyUntil)), true);
  return true;
}

bool Simulator::setVideoCurves(const std::array<std::vector<double>, 3>& curves) {
  Display& d = impl_->display;
  if (!d.model) return false;
  d.model->videoCurves = curves;
  // The curves must be stored first, since this recomputes the current patch's light through them.
  return showPatch(d.patch);
}

void Simulator::setNoise(bool on) {
  impl_->engine.setNoise(on);
}

uint64_t Simulator::clockMicros() const {
  return impl_->now();
}

void Simulator::advanceTo(uint64_t micros) {
  // The clock never runs backwards; an earlier time is ignored.
  impl_->virtualMicros = std::max(impl_->virtualMicros, micros);
}

uint8_t Simulator::status() const {
  return impl_->config.status();
}

uint8_t Simulator::memory(uint16_t address) const {
  return impl_->memory[address];
}

void Simulator::setMemory(uint16_t address, uint8_t value) {
  impl_->memory[address] = value;
}

std::array<uint8_t, 8> Simulator::serialNumber() const {
  std::array<uint8_t, 8> number{};
  // Read from live memory at 8 to 15, so writes there change the number.
  for (size_t i = 0; i < number.size(); ++i) number[i] = impl_->memory[8 + i];
  return number;
}

void Simulator::injectFault(Fault fault, uint8_t request, uint32_t argument) {
  // Queued at the end; takeFault picks the earliest one that fits the request.
  impl_->faults.push_back({fault, request, argument});
}

void Simulator::clearFaults() {
  impl_->faults.clear();
}

size_t Simulator::pendingFaults() const {
  return impl_->faults.size();
}

const std::vector<uint8_t>& Simulator::requestLog() const {
  return impl_->log;
}

void Simulator::clearRequestLog() {
  impl_->log.clear();
}

uint64_t Simulator::requestCount() const {
  return impl_->requests;
}

Reply Simulator::execute(const Request& request) {
  return impl_->execute(request);
}

}  // namespace tqsim
