// A scriptable instrument at the far end of the host's serial callbacks, for unit tests over the
// serial link. It parses every request frame that the library writes, answers it with a reply
// frame (calibration-memory reads from `memory`, status requests from `statuses`, measurement
// requests from `replies`, the rest with no data) and hands the reply out one byte per read.
// The callbacks carry no context, so the most recently constructed fake is the one they reach.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tqsense/tqsense.h"

namespace testing_support {

struct SerialRequest {
  std::vector<uint8_t> frame;  // as written
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
  std::vector<uint8_t> data;  // data stage of a host-to-device frame
  uint32_t atMs = 0;          // the stand-in's clock when the frame was written
  uint8_t code() const { return request; }
};

struct SerialRead {
  int request;  // number of the request whose reply was being read
  float timeoutSeconds;
  const int32_t* count;
  int32_t countBefore;
  int32_t reserved;
};

// A read of the reply with this 0-based number (within its reply) returns `status`.
struct ReadFault {
  size_t atRead;
  int32_t status;
};

class FakeSerial {
 public:
  // Status that readBytes returns when the reply has no byte left: the host's time-out.
  static constexpr int32_t kReadTimedOut = 0x5E01;

  FakeSerial();
  ~FakeSerial();
  FakeSerial(const FakeSerial&) = delete;
  FakeSerial& operator=(const FakeSerial&) = delete;

  SerialCallbacks callbacks;

  // Scripted replies.
  std::array<uint8_t, 65536> memory;
  std::deque<uint8_t> statuses;  // CMD_GET_STATUS replies in order; then `defaultStatus`
  uint8_t defaultStatus = 0;
  std::deque<std::vector<uint8_t>> replies;  // data of the measurement replies; none: no answer

  // Faults, by 0-based request number. `failFrom`: that request and every later one fails the
  // way `fail*` says: writeBytes returns `failWriteStatus` when it is not 0; else the line
  // delivers `failReply` when it is not empty; else the first read returns `failReadStatus`.
  std::map<int, std::vector<uint8_t>> rawReplies;  // the exact bytes the line delivers
  std::map<int, int32_t> writeFaults;
  std::map<int, ReadFault> readFaults;
  int failFrom = -1;
  int32_t failWriteStatus = 0;
  std::vector<uint8_t> failReply;
  int32_t failReadStatus = kReadTimedOut;

  // Line timing, by 0-based request number: the milliseconds that pass before each byte of its
  // reply arrives, read by read; reads past the end of the list take no time.
  std::map<int, std::vector<uint32_t>> byteDelays;
  // Runs inside every callback ("before", "write", "read"), as a host's own code would there.
  std::function<void(const std::string& callback)> inside;

  // What the library did.
  std::vector<SerialRequest> requests;
  std::vector<SerialRead> reads;
  std::vector<std::string> events;  // "before", "write", "read" in call order
  bool recordEvents = true;

  std::vector<SerialRequest> requestsWith(uint8_t code) const;

  void queueLevels(uint16_t minLevel, uint16_t maxLevel);
  void queuePeriod(uint8_t status, uint32_t periodTotal);
  // The 80 data bytes of a measure reply: status packet, then the three counter groups.
  void queueMeasure(uint8_t status, const uint32_t lastEdge[8], const uint32_t firstEdge[8],
                    const uint32_t pulseTotal[8]);

  // A reply frame as the instrument sends it: opening, header (bytes 6-7 = data length), data,
  // closing.
  static std::vector<uint8_t> frameReply(const std::vector<uint8_t>& data);

  // The callbacks' work.
  int32_t beforeRequest();
  int32_t readBytes(uint8_t* buffer, int32_t* count, int32_t reserved, float timeoutSeconds);
  int32_t writeBytes(const uint8_t* frame, int32_t* length);

 private:
  std::vector<uint8_t> answer(const SerialRequest& request);

  std::vector<uint8_t> pending_;  // the reply being read
  size_t nextByte_ = 0;
  size_t readsOfReply_ = 0;
  int current_ = -1;  // number of the request being answered
};

}  // namespace testing_support
