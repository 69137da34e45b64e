/*
 * Plays the instrument's side of the driver link from a script. The queue methods turn plain
 * numbers into reply bytes ahead of time, and handle() spends them one bulk read at a time. Other
 * requests are logged first, then answered by a scripted fault or from memory and the status
 * queue. Bulk reads and control requests are numbered separately, so a fault number refers to its
 * own kind.
 */
#include "support/fake_instrument.h"

#include <cstring>

#include "link/link.h"

namespace testing_support {

using standin::IoCompletion;

FakeInstrument::FakeInstrument() {
  memory.fill(0);
}

IoCompletion FakeInstrument::handle(const standin::IoRequest& io) {
  if (io.code == tqsense::kIoctlBulkRead) {
    int number = bulkReads++;
    auto fault = bulkFaults.find(number);
    // A faulted read returns before the queue is touched, so its packet stays for the next read.
    if (fault != bulkFaults.end()) return fault->second;
    if (packets.empty()) return IoCompletion::never();
    Packet packet = packets.front();
    packets.pop_front();
    uint32_t n = static_cast<uint32_t>(packet.bytes.size());
    // A packet longer than the buffer is cut, and the rest is lost because the packet has already
    // left the queue.
    if (n > io.outputSize) n = io.outputSize;
    if (n > 0) std::memcpy(io.output, packet.bytes.data(), n);
    packet.completion.bytes = n;
    return packet.completion;
  }

  SentRequest sent{};
  std::memcpy(&sent.request, io.input, sizeof sent.request);
  if (sent.request.direction == tqsense::kHostToDevice && io.output != nullptr) {
    sent.data.assign(io.output, io.output + io.outputSize);
  } else {
    sent.data.assign(io.outputSize, 0);
  }
  // Taken before the push, so the number is also the request's index in the log. Faulted requests
  // are logged too, but use up no queued status.
  int number = static_cast<int>(requests.size());
  requests.push_back(sent);
  auto fault = controlFaults.find(number);
  if (fault != controlFaults.end()) return fault->second;
  if (failFrom >= 0 && number >= failFrom) return failWith;

  const tqsense::ControlRequest& r = sent.request;
  switch (r.request) {
    case tqsense::CMD_EEPROM_READ:
      for (uint32_t i = 0; i < io.outputSize; ++i) {
        // Addresses wrap at 64 KiB: a read of two bytes at 0xFFFF returns bytes 0xFFFF and 0.
        io.output[i] = memory[(r.value + i) & 0xFFFF];
      }
      return IoCompletion::now(io.outputSize);
    case tqsense::CMD_GET_STATUS: {
      uint8_t status = defaultStatus;
      if (!statuses.empty()) {
        status = statuses.front();
        statuses.pop_front();
      }
      std::memset(io.output, 0, io.outputSize);
      if (io.outputSize > 0) io.output[0] = status;
      if (statusDelayMs > 0) return IoCompletion::later(io.outputSize, statusDelayMs);
      return IoCompletion::now(io.outputSize);
    }
    default:
      return IoCompletion::now(io.outputSize);
  }
}

std::vector<SentRequest> FakeInstrument::requestsWith(uint8_t code) const {
  std::vector<SentRequest> found;
  for (const SentRequest& r : requests) {
    if (r.code() == code) found.push_back(r);
  }
  return found;
}

void FakeInstrument::queuePacket(std::vector<uint8_t> bytes) {
  packets.push_back(Packet{std::move(bytes), IoCompletion::now(0)});
}

void FakeInstrument::queueLevels(uint16_t minLevel, uint16_t maxLevel) {
  // High byte first, unlike the counters: 0x1234 goes out as 12 34.
  queuePacket({static_cast<uint8_t>(minLevel >> 8), static_cast<uint8_t>(minLevel),
               static_cast<uint8_t>(maxLevel >> 8), static_cast<uint8_t>(maxLevel), 0, 0, 0, 0});
}

void FakeInstrument::queuePeriod(uint8_t status, uint32_t periodTotal) {
  queuePacket({status, static_cast<uint8_t>(periodTotal >> 16),
               static_cast<uint8_t>(periodTotal >> 8), static_cast<uint8_t>(periodTotal), 0, 0, 0,
               0});
}

std::array<uint8_t, 3> encodeCounter(uint32_t value) {
  std::array<uint8_t, 3> bytes{};
  for (int i = 0; i < 3; ++i) {
    uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    // 0x123456 becomes 65 43 21.
    bytes[i] = static_cast<uint8_t>((b << 4) | (b >> 4));
  }
  return bytes;
}

void FakeInstrument::queueMeasure(uint8_t status, const uint32_t lastEdge[8],
                                  const uint32_t firstEdge[8], const uint32_t pulseTotal[8]) {
  queuePacket({status, 0, 0, 0, 0, 0, 0, 0});
  std::vector<uint8_t> block;
  for (const uint32_t* group : {lastEdge, firstEdge, pulseTotal}) {
    for (int c = 0; c < 8; ++c) {
      auto bytes = encodeCounter(group[c]);
      block.insert(block.end(), bytes.begin(), bytes.end());
    }
  }
  // The 72 bytes make nine packets, so counters straddle them: the third has two bytes in one
  // packet and its last in the next.
  for (size_t offset = 0; offset < block.size(); offset += 8) {
    queuePacket(std::vector<uint8_t>(block.begin() + offset, block.begin() + offset + 8));
  }
}

}  // namespace testing_support
