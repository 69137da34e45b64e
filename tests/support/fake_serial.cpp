#include "support/fake_serial.h"

#include <cmath>

#include "link/control_request.h"
#include "standin/driver_model.h"
#include "support/fake_instrument.h"

namespace testing_support {
namespace {

FakeSerial* current = nullptr;

int32_t TQ_CALL beforeRequestCallback() {
  return current->beforeRequest();
}
int32_t TQ_CALL readBytesCallback(uint8_t* buffer, int32_t* count, int32_t reserved,
                                  float timeoutSeconds) {
  return current->readBytes(buffer, count, reserved, timeoutSeconds);
}
int32_t TQ_CALL writeBytesCallback(const uint8_t* frame, int32_t* length) {
  return current->writeBytes(frame, length);
}

// A host that waits for a byte lets the time-out pass.
void waitOut(float timeoutSeconds) {
  // Rounded to whole milliseconds, the clock's unit: 0.25 s moves it by 250.
  standin::advanceClock(static_cast<uint32_t>(std::lround(timeoutSeconds * 1000.0)));
}

}  // namespace

FakeSerial::FakeSerial() {
  callbacks.structSize = sizeof callbacks;
  callbacks.beforeRequest = beforeRequestCallback;
  callbacks.readBytes = readBytesCallback;
  callbacks.writeBytes = writeBytesCallback;
  memory.fill(0);
  current = this;
}

FakeSerial::~FakeSerial() {
  // A newer fake may have taken the pointer over; destroying the older one must not cut it off.
  if (current == this) current = nullptr;
}

std::vector<SerialRequest> FakeSerial::requestsWith(uint8_t code) const {
  std::vector<SerialRequest> found;
  for (const SerialRequest& r : requests) {
    if (r.code() == code) found.push_back(r);
  }
  return found;
}

std::vector<uint8_t> FakeSerial::frameReply(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> frame = {tqwire::kOpenReply1, tqwire::kOpenReply2, 0, 0, 0, 0, 0, 0};
  // Low byte first: 80 data bytes give 0x50 0x00, in a frame of 2 + 8 + 80 + 2 = 92 bytes.
  frame.push_back(static_cast<uint8_t>(data.size()));
  frame.push_back(static_cast<uint8_t>(data.size() >> 8));
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(tqwire::kCloseReply1);
  frame.push_back(tqwire::kCloseReply2);
  return frame;
}

void FakeSerial::queueLevels(uint16_t minLevel, uint16_t maxLevel) {
  // High byte first, unlike the frame's own length: 0x0123 goes out as 0x01 0x23.
  replies.push_back({static_cast<uint8_t>(minLevel >> 8), static_cast<uint8_t>(minLevel),
                     static_cast<uint8_t>(maxLevel >> 8), static_cast<uint8_t>(maxLevel), 0, 0, 0,
                     0});
}

void FakeSerial::queuePeriod(uint8_t status, uint32_t periodTotal) {
  replies.push_back({status, static_cast<uint8_t>(periodTotal >> 16),
                     static_cast<uint8_t>(periodTotal >> 8), static_cast<uint8_t>(periodTotal), 0,
                     0, 0, 0});
}

void FakeSerial::queueMeasure(uint8_t status, const uint32_t lastEdge[8],
                              const uint32_t firstEdge[8], const uint32_t pulseTotal[8]) {
  std::vector<uint8_t> data = {status, 0, 0, 0, 0, 0, 0, 0};
  for (const uint32_t* group : {lastEdge, firstEdge, pulseTotal}) {
    for (int c = 0; c < 8; ++c) {
      auto bytes = encodeCounter(group[c]);
      data.insert(data.end(), bytes.begin(), bytes.end());
    }
  }
  replies.push_back(data);
}

std::vector<uint8_t> FakeSerial::answer(const SerialRequest& r) {
  switch (r.request) {
    case tqsense::CMD_EEPROM_READ: {
      std::vector<uint8_t> data(r.index);
      // The mask wraps addresses: 4 bytes from 0xFFFE come from 0xFFFE, 0xFFFF, 0 and 1.
      for (size_t i = 0; i < data.size(); ++i) data[i] = memory[(r.value + i) & 0xFFFF];
      return frameReply(data);
    }
    case tqsense::CMD_GET_STATUS: {
      uint8_t status = defaultStatus;
      if (!statuses.empty()) {
        status = statuses.front();
        statuses.pop_front();
      }
      return frameReply({status, 0, 0, 0, 0, 0, 0, 0});
    }
    case tqsense::CMD_MEASURE:
    case tqsense::CMD_SCAN_LEVELS:
    case tqsense::CMD_MEASURE_PERIOD: {
      // No bytes at all, unlike the default case's well-formed frame without data, so the host's
      // first read times out.
      if (replies.empty()) return {};
      std::vector<uint8_t> data = replies.front();
      replies.pop_front();
      return frameReply(data);
    }
    default:
      return frameReply({});
  }
}

int32_t FakeSerial::beforeRequest() {
  if (recordEvents) events.push_back("before");
  if (inside) inside("before");
  return 0;
}

int32_t FakeSerial::writeBytes(const uint8_t* frame, int32_t* length) {
  if (recordEvents) events.push_back("write");
  // The hook runs before the request is logged, so it can still script this one under the number
  // `requests.size()`.
  if (inside) inside("write");
  // Every request takes a little time on the line, so that polls cannot spin forever.
  SerialRequest r;
  r.atMs = standin::clockMs();
  standin::advanceClock(1);
  r.frame.assign(frame, frame + *length);
  // The smallest full frame: 2 opening, 8 header and 2 closing bytes. A shorter one is still
  // logged, with its fields left at 0.
  if (*length >= 12) {
    r.requestType = frame[2];
    r.request = frame[3];
    r.value = static_cast<uint16_t>(frame[4] | (frame[5] << 8));
    r.index = static_cast<uint16_t>(frame[6] | (frame[7] << 8));
    r.length = static_cast<uint16_t>(frame[8] | (frame[9] << 8));
    if ((r.requestType & 0x80) == 0) r.data.assign(frame + 10, frame + *length - 2);
  }
  current_ = static_cast<int>(requests.size());
  requests.push_back(r);
  // Unread bytes of the previous reply go before any fault can return, so a failed write leaves
  // nothing to read.
  pending_.clear();
  nextByte_ = 0;
  readsOfReply_ = 0;
  bool failing = failFrom >= 0 && current_ >= failFrom;
  if (failing && failWriteStatus != 0) return failWriteStatus;
  auto fault = writeFaults.find(current_);
  if (fault != writeFaults.end()) return fault->second;
  auto raw = rawReplies.find(current_);
  if (failing && !failReply.empty()) {
    pending_ = failReply;
  } else {
    // Only answer() takes from `statuses` and `replies`; a failed write or a raw reply leaves them
    // queued for a later request.
    pending_ = raw != rawReplies.end() ? raw->second : answer(r);
  }
  return 0;
}

int32_t FakeSerial::readBytes(uint8_t* buffer, int32_t* count, int32_t reserved,
                              float timeoutSeconds) {
  if (recordEvents) events.push_back("read");
  if (inside) inside("read");
  reads.push_back(SerialRead{current_, timeoutSeconds, count, *count, reserved});
  // Counts attempts, not bytes: after a fault at read 2, the retry is read 3 and gets the byte
  // that read 2 would have had.
  size_t number = readsOfReply_++;
  bool failing = failFrom >= 0 && current_ >= failFrom;
  if (failing && failReply.empty() && number == 0) {
    waitOut(timeoutSeconds);
    return failReadStatus;
  }
  auto fault = readFaults.find(current_);
  if (fault != readFaults.end() && fault->second.atRead == number) {
    waitOut(timeoutSeconds);
    return fault->second.status;
  }
  if (nextByte_ >= pending_.size()) {
    waitOut(timeoutSeconds);
    return kReadTimedOut;
  }
  auto delays = byteDelays.find(current_);
  if (delays != byteDelays.end() && number < delays->second.size()) {
    standin::advanceClock(delays->second[number]);
  }
  buffer[0] = pending_[nextByte_++];
  return 0;
}

}  // namespace testing_support
