// One counting measurement of the eight channels: the level scan that places the trigger, the
// measure exchange with its ten reply packets, and the bookkeeping of the running pulse totals.
#include "api/instrument_state.h"
#include "link/link.h"
#include "measure/measure.h"

namespace tqsense {
namespace {

constexpr uint32_t kPacketSize = 8;
constexpr uint32_t kDataPackets = 9;
constexpr uint32_t kMeasureReplyBytes = (1 + kDataPackets) * kPacketSize;  // status, then data
constexpr uint32_t kCounterWrap = 0x1000000;

// A counter value as the instrument sends it: three bytes, least significant first, each with
// its two 4-bit halves exchanged.
uint32_t decodeCounter(const uint8_t* bytes) {
  uint32_t value = 0;
  for (int i = 2; i >= 0; --i) {
    uint8_t b = bytes[i];
    value = (value << 8) | static_cast<uint8_t>((b << 4) | (b >> 4));
  }
  return value;
}

// Stores the three counter groups and turns them into per-measurement counts and edge spans.
void recordReply(const uint8_t block[72], uint32_t counts[8], uint32_t ticks[8]) {
  for (int c = 0; c < 8; ++c) {
    state.lastEdgeTime[c] = decodeCounter(block + 3 * c);
    state.firstEdgeTime[c] = decodeCounter(block + 24 + 3 * c);
    state.pulseTotal[c] = decodeCounter(block + 48 + 3 * c);
  }
  for (int c = 0; c < 8; ++c) {
    uint32_t total = state.pulseTotal[c];
    uint32_t previous = state.previousPulseTotal[c];
    counts[c] = total >= previous ? total - previous : total + kCounterWrap - previous;
    ticks[c] = state.lastEdgeTime[c] - state.firstEdgeTime[c];
    state.previousPulseTotal[c] = total;
  }
}

uint8_t scanLevelsOnce(uint32_t scanWindow, uint16_t* minLevel, uint16_t* maxLevel) {
  uint8_t packet[kPacketSize];
  if (!requestMeasurement(CMD_SCAN_LEVELS, scanWindow, nullptr, 0, 0, kPacketSize, packet)) {
    return 0;
  }
  *minLevel = bigEndian16(packet);
  *maxLevel = bigEndian16(packet + 2);
  return 1;
}

uint8_t sendMeasureOnce(const MeasureSetup& setup, uint32_t counts[8], uint32_t ticks[8],
                        uint8_t* status) {
  // The threshold sits in bytes 1-2, after a zero byte: bytes 0-3 are threshold x 256.
  uint8_t stage[8] = {};
  putBigEndian16(stage + 1, setup.threshold);
  putBigEndian16(stage + 4, setup.shortWindow);
  putBigEndian16(stage + kLongWindowAt, setup.longWindow);
  uint8_t packet[kPacketSize];
  if (!requestMeasurement(CMD_MEASURE, setup.durationMicros, stage, sizeof stage, setup.longWindow,
                          kMeasureReplyBytes, packet)) {
    return 0;
  }
  *status = packet[0];
  uint8_t block[kDataPackets * kPacketSize];
  for (uint32_t i = 0; i < kDataPackets; ++i) {
    if (!readPacket(block + i * kPacketSize, kRequestTimeoutMs)) return 0;
  }
  recordReply(block, counts, ticks);
  if (*status == 1) return fail(WARN_DEVICE_STATUS_1);
  return 1;
}

}  // namespace

uint8_t readPacket(uint8_t packet[8], uint32_t timeoutMs) {
  uint32_t firstReadMs = GetTickCount();
  for (;;) {
    uint32_t bytes = 0;
    if (!bulkRead(state.deviceHandle, packet, kPacketSize, timeoutMs, &bytes)) return 0;
    if (bytes == kPacketSize) return 1;
    if (bytes != 0) return fail(ERR_BAD_REPLY);
    // Empty packets are read again, but only for as long as one packet may take.
    if (GetTickCount() - firstReadMs >= timeoutMs) return fail(ERR_TIMEOUT);
  }
}

uint8_t requestMeasurement(uint8_t code, uint32_t parameter, uint8_t* stage, uint32_t stageLength,
                           uint16_t longWindow, uint32_t replyBytes, uint8_t packet[8]) {
  ControlRequest request = makeRequest(kHostToDevice, code, 0, 0);
  setParameter24(request, parameter);
  uint32_t bytes = 0;
  if (!controlTransfer(state.deviceHandle, &request, stage, stageLength, kRequestTimeoutMs, &bytes,
                       replyBytes)) {
    return 0;
  }
  return readPacket(packet, kRequestTimeoutMs + answerAllowanceMs(code, parameter, longWindow));
}

bool readingsDelivered(uint8_t result) {
  return result == 1 || (state.lastErrorIsSystem == 0 && state.lastError == WARN_DEVICE_STATUS_1);
}

uint16_t triggerThreshold(uint16_t minLevel, uint16_t maxLevel) {
  int32_t span = static_cast<int32_t>(maxLevel) - static_cast<int32_t>(minLevel);
  return static_cast<uint16_t>(minLevel + span / 5);
}

uint8_t scanLevels(uint32_t scanWindow, uint16_t* minLevel, uint16_t* maxLevel) {
  return withTimeoutRetry([&] { return scanLevelsOnce(scanWindow, minLevel, maxLevel); });
}

uint8_t sendMeasure(const MeasureSetup& setup, uint32_t counts[8], uint32_t ticks[8],
                    uint8_t* status) {
  return withTimeoutRetry([&] { return sendMeasureOnce(setup, counts, ticks, status); });
}

uint8_t measureChannels(uint32_t duration, uint32_t counts[8], uint32_t ticks[8],
                        uint8_t freeRunning, uint32_t* durationMicros) {
  MeasureSetup setup = {0, 0, 0, 0};
  if (freeRunning != 0) {
    setup.durationMicros = duration > kMaxMicros ? kMaxMicros : duration;
  } else {
    double rate = state.refreshRate;
    uint32_t scanWindow = clampMicros((duration / 10 + 1) * (1000000.0 / rate), kMaxMicros);
    uint16_t minLevel = 0;
    uint16_t maxLevel = 0;
    if (!scanLevels(scanWindow, &minLevel, &maxLevel)) return 0;
    setup.threshold = triggerThreshold(minLevel, maxLevel);
    // The short window is 333,333.3 / rate, as the instrument has always been sent it, and not a
    // third of the frame period: the two truncate apart at some rates (60.005997 Hz gives 5,554
    // here, 5,555 from 1,000,000 / 3), and hosts expect the windows they always got.
    setup.shortWindow = static_cast<uint16_t>(clampMicros(333333.3 / rate, kMaxWindow));
    setup.longWindow = static_cast<uint16_t>(clampMicros(2500000.0 / rate, kMaxWindow));
    setup.durationMicros = clampMicros(duration * 1000000.0 / rate, kMaxMicros);
  }
  if (durationMicros != nullptr) *durationMicros = setup.durationMicros;
  uint8_t status = 0;
  return sendMeasure(setup, counts, ticks, &status);
}

}  // namespace tqsense
