// An instrument at the far end of the serial callbacks that answers every request at once and
// allocates nothing: status 1 after a reset (or 2 for ever, when it never gets ready), 0 once the
// configuration has started to arrive, zeroed calibration memory, and measurement replies with
// status `measureStatus` (0 unless a test sets it). It counts the requests and keeps the time each
// kind last arrived.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>

#include "tqsense/tqsense.h"
#include "tqsense_wire.h"

namespace testing_support {

class InstantSerialInstrument {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint8_t kLoadConfig = tqwire::CMD_LOAD_CONFIG, kMeasure = tqwire::CMD_MEASURE,
                           kScanLevels = tqwire::CMD_SCAN_LEVELS,
                           kMeasurePeriod = tqwire::CMD_MEASURE_PERIOD,
                           kEepromRead = tqwire::CMD_EEPROM_READ, kStatus = tqwire::CMD_GET_STATUS,
                           kReset = tqwire::CMD_RESET;

  bool neverReady = false;
  uint8_t measureStatus = 0;
  std::array<Clock::time_point, 256> lastArrival{};  // by request code
  std::array<uint32_t, 256> arrivals{};

  InstantSerialInstrument() { current() = this; }
  ~InstantSerialInstrument() { current() = nullptr; }
  InstantSerialInstrument(const InstantSerialInstrument&) = delete;
  InstantSerialInstrument& operator=(const InstantSerialInstrument&) = delete;

  SerialCallbacks* callbacks() {
    static SerialCallbacks record = {sizeof(SerialCallbacks), beforeRequest, readBytes, writeBytes};
    return &record;
  }
  uint32_t requests() const {
    uint32_t total = 0;
    for (uint32_t n : arrivals) total += n;
    return total;
  }

 private:
  static InstantSerialInstrument*& current() {
    static InstantSerialInstrument* instance = nullptr;
    return instance;
  }

  static int32_t TQ_CALL beforeRequest() { return 0; }

  static int32_t TQ_CALL readBytes(uint8_t* buffer, int32_t*, int32_t, float) {
    InstantSerialInstrument& self = *current();
    if (self.nextByte_ == self.replyLength_) return 110;  // nothing more to say
    buffer[0] = self.reply_[self.nextByte_++];
    return 0;
  }

  static int32_t TQ_CALL writeBytes(const uint8_t* frame, int32_t*) {
    InstantSerialInstrument& self = *current();
    uint8_t code = frame[3];
    self.lastArrival[code] = Clock::now();
    ++self.arrivals[code];
    self.answer(code, static_cast<uint16_t>(frame[8] | frame[9] << 8));
    return 0;
  }

  void answer(uint8_t code, uint16_t asked) {
    size_t n = 0;
    uint8_t first = 0;
    switch (code) {
      case kReset:
        status_ = neverReady ? 2 : 1;
        break;
      case kLoadConfig:
        if (!neverReady) status_ = 0;
        break;
      case kStatus:
        n = 8;
        first = status_;
        break;
      case kEepromRead:
        n = asked;
        break;
      case kMeasure:
        n = 80;
        first = measureStatus;
        break;
      case kScanLevels:
      case kMeasurePeriod:
        n = 8;
        break;
    }
    size_t at = 0;
    for (uint8_t b : {tqwire::kOpenReply1, tqwire::kOpenReply2, uint8_t{0}, uint8_t{0}, uint8_t{0},
                      uint8_t{0}, uint8_t{0}, uint8_t{0}})
      reply_[at++] = b;
    reply_[at++] = static_cast<uint8_t>(n);
    reply_[at++] = static_cast<uint8_t>(n >> 8);
    for (size_t i = 0; i < n; ++i) reply_[at++] = i == 0 ? first : 0;
    reply_[at++] = tqwire::kCloseReply1;
    reply_[at++] = tqwire::kCloseReply2;
    replyLength_ = at;
    nextByte_ = 0;
  }

  uint8_t status_ = 2;
  std::array<uint8_t, 12 + 248> reply_{};
  size_t replyLength_ = 0;
  size_t nextByte_ = 0;
};

}  // namespace testing_support
