// The simulated instrument behind the kernel stand-in's driver interface.
#include "tqsim/standin_device.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace tqsim {
namespace {

constexpr size_t kSetupRecord = 10;
constexpr size_t kPacket = 8;

}  // namespace

// A measurement runs in two stages: its control request completes at once and leaves the data in
// `packets`, and each bulk read then fetches one packet.
struct StandinDevice::Impl {
  Simulator& sim;
  std::vector<std::string> installed;
  std::deque<std::vector<uint8_t>> packets;  // reply packets of the last measurement
  uint64_t readyMicros = 0;                  // when its first packet is complete

  // The instrument's virtual clock follows the stand-in's.
  void syncClock() { sim.advanceTo(uint64_t{standin::clockMs()} * 1000); }

  standin::IoCompletion control(const standin::IoRequest& io);
  standin::IoCompletion bulk(const standin::IoRequest& io);
};

standin::IoCompletion StandinDevice::Impl::control(const standin::IoRequest& io) {
  // The setup fields are read up to index 9, so a shorter record is refused.
  if (io.input == nullptr || io.inputSize < kSetupRecord) return standin::IoCompletion::refuse(87);
  Request request;
  request.deviceToHost = io.input[0] == 1;
  request.code = io.input[4];
  request.value = static_cast<uint16_t>(io.input[6] | (io.input[7] << 8));
  request.index = static_cast<uint16_t>(io.input[8] | (io.input[9] << 8));
  if (request.deviceToHost) {
    // A read takes its length from the index field, limited by the caller's buffer: index 64 with
    // room for 16 gives 16. The status request goes by the buffer alone.
    request.replyLength = std::min<uint32_t>(request.index, io.outputSize);
    if (request.code == CMD_GET_STATUS) request.replyLength = io.outputSize;
  } else if (io.output != nullptr) {
    request.data.assign(io.output, io.output + io.outputSize);
  }
  // Any new request drops unread packets, so a bulk read can't return data of an earlier
  // measurement.
  packets.clear();
  Reply reply = sim.execute(request);

  if (isMeasurement(request.code)) {
    readyMicros = reply.readyMicros + uint64_t{reply.lateMs} * 1000;
    // The control request still completes; the missing answer shows in the bulk read, which finds
    // no packet and never completes.
    if (reply.withheld) return standin::IoCompletion::now(io.outputSize);
    // 20 data bytes become packets of 8, 8 and 4; a cut-short reply keeps just the first.
    for (size_t at = 0; at < reply.data.size(); at += kPacket) {
      size_t n = std::min(kPacket, reply.data.size() - at);
      packets.emplace_back(reply.data.begin() + at, reply.data.begin() + at + n);
      if (reply.cutShort) break;
    }
    return standin::IoCompletion::now(io.outputSize);
  }
  if (reply.withheld) return standin::IoCompletion::never();
  // A write reports its whole buffer as transferred; a read reports the bytes copied.
  size_t n = io.outputSize;
  if (request.deviceToHost) {
    n = std::min<size_t>(reply.data.size(), io.outputSize);
    if (reply.cutShort) n /= 2;
    if (n > 0) std::memcpy(io.output, reply.data.data(), n);
  }
  if (reply.lateMs > 0) return standin::IoCompletion::later(static_cast<uint32_t>(n), reply.lateMs);
  return standin::IoCompletion::now(static_cast<uint32_t>(n));
}

standin::IoCompletion StandinDevice::Impl::bulk(const standin::IoRequest& io) {
  syncClock();
  uint64_t now = sim.clockMicros();  // the instrument's own clock, also when it runs in real time
  if (packets.empty()) return standin::IoCompletion::never();
  std::vector<uint8_t> packet = packets.front();
  packets.pop_front();
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(packet.size(), io.outputSize));
  if (n > 0) std::memcpy(io.output, packet.data(), n);
  if (readyMicros <= now) return standin::IoCompletion::now(n);
  // Rounds up, so that the read doesn't complete before the data is due: 1500 microseconds left
  // give 2 ms.
  uint32_t delayMs = static_cast<uint32_t>((readyMicros - now + 999) / 1000);
  return standin::IoCompletion::later(n, delayMs);
}

StandinDevice::StandinDevice(Simulator& simulator) : impl_(new Impl{simulator, {}, {}, 0}) {}

// The registration holds a plain pointer to this object, so every name installed is set to null
// before it goes.
StandinDevice::~StandinDevice() {
  for (const std::string& name : impl_->installed) standin::installDevice(name, nullptr);
}

void StandinDevice::install(DeviceObject object) {
  std::string name = object == DeviceObject::kPrimary ? kPrimaryDeviceName : kSecondaryDeviceName;
  standin::installDevice(name, this);
  impl_->installed.push_back(name);
}

standin::IoCompletion StandinDevice::handle(const standin::IoRequest& request) {
  // The clock must move first, because reply times are worked out from it while the request
  // executes.
  impl_->syncClock();
  if (request.code == kIoctlControlRequest) return impl_->control(request);
  if (request.code == kIoctlBulkRead) return impl_->bulk(request);
  return standin::IoCompletion::refuse(1);  // ERROR_INVALID_FUNCTION
}

}  // namespace tqsim
