// A small scriptable instrument behind the kernel stand-in, for unit tests over the driver link.
// It records every control request with its data stage, answers calibration-memory reads from
// `memory`, status requests from `statuses`, and bulk reads from the queued `packets`.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "link/control_request.h"
#include "standin/driver_model.h"

namespace testing_support {

struct SentRequest {
  tqsense::ControlRequest request;
  std::vector<uint8_t> data;  // the data stage as sent (host-to-device) or its length in zeros
  uint8_t code() const { return request.request; }
};

struct Packet {
  std::vector<uint8_t> bytes;
  standin::IoCompletion completion;  // its `bytes` is set from `bytes` when kind is kNow/kLater
};

class FakeInstrument : public standin::DriverModel {
 public:
  FakeInstrument();

  standin::IoCompletion handle(const standin::IoRequest& request) override;

  // Scripted replies.
  std::array<uint8_t, 65536> memory;
  std::deque<uint8_t> statuses;  // CMD_GET_STATUS replies in order; then `defaultStatus`
  uint8_t defaultStatus = 0;
  std::deque<Packet> packets;  // bulk reads in order; an empty queue never answers

  // Faults: the control request (or bulk read) with this 0-based number completes as given.
  std::map<int, standin::IoCompletion> controlFaults;
  std::map<int, standin::IoCompletion> bulkFaults;
  // Every control request from this number on completes as `failWith`; -1: none.
  int failFrom = -1;
  standin::IoCompletion failWith;
  // Status replies take this long, so that status polls move the clock.
  uint32_t statusDelayMs = 0;

  // What the library sent.
  std::vector<SentRequest> requests;
  int bulkReads = 0;

  std::vector<SentRequest> requestsWith(uint8_t code) const;

  void queuePacket(std::vector<uint8_t> bytes);
  void queueLevels(uint16_t minLevel, uint16_t maxLevel);
  void queuePeriod(uint8_t status, uint32_t periodTotal);
  // The ten packets of a measure reply: status, then groups lastEdge, firstEdge, pulseTotal of
  // eight 24-bit values each, least significant byte first with the nibbles of each byte exchanged.
  void queueMeasure(uint8_t status, const uint32_t lastEdge[8], const uint32_t firstEdge[8],
                    const uint32_t pulseTotal[8]);
};

// Encodes one 24-bit counter value as the instrument sends it.
std::array<uint8_t, 3> encodeCounter(uint32_t value);

}  // namespace testing_support
