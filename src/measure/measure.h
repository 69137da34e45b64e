// Counting measurements, refresh-rate detection and their instrument exchanges.
#pragma once

#include <cstdint>

namespace tqsense {

constexpr uint32_t kMaxMicros = 0xFFFFFF;  // 24-bit limit of durations and windows
constexpr uint16_t kMaxWindow = 0x7FFF;

uint8_t measureChannels(uint32_t duration, uint32_t counts[8], uint32_t ticks[8],
                        uint8_t freeRunning);
uint8_t scanLevels(uint32_t scanWindow, uint16_t* minLevel, uint16_t* maxLevel);
uint8_t sendMeasure(uint16_t threshold, uint16_t longWindow, uint16_t shortWindow,
                    uint32_t durationMicros, uint32_t counts[8], uint32_t ticks[8],
                    uint8_t* status);
uint8_t measurePeriod(uint16_t threshold, uint16_t periodCount, uint16_t shortWindow,
                      uint32_t periodWindow, uint16_t longWindow, uint32_t* periodTotal,
                      uint8_t* status);

// One reply packet under the read rules: 8 bytes, re-read after an empty read, ERR_BAD_REPLY
// for any other size.
uint8_t readPacket(uint8_t packet[8], uint32_t timeoutMs);

// Whether a measurement produced readings: on success, and when the instrument marked its reply
// with status 1 (a host or system code of the same value does not count).
bool readingsDelivered(uint8_t result);

// The time-out retry rule: a failed first attempt is repeated only after ERR_TIMEOUT.
bool retryAfter(uint8_t result);

// The trigger level one fifth of the way from the lowest to the highest level.
uint16_t triggerThreshold(uint16_t minLevel, uint16_t maxLevel);

}  // namespace tqsense
