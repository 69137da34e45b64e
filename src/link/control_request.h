// The request record every exchange with the instrument is built from, and the helpers that put
// the instrument's numbers into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqsense_wire.h"

namespace tqsense {

using namespace tqwire;  // the request codes CMD_LOAD_CONFIG to CMD_RESET and the wire's constants

#pragma pack(push, 1)
struct ControlRequest {
  uint8_t direction;  // 0 host to device, 1 device to host
  uint8_t requestType;
  uint8_t recipient;
  uint8_t reservedBits;
  uint8_t request;
  uint8_t padding;
  uint16_t value;
  uint16_t index;
};
#pragma pack(pop)
static_assert(sizeof(ControlRequest) == 10, "the driver takes the record as 10 bytes");
static_assert(offsetof(ControlRequest, request) == 4, "request code at byte 4");
static_assert(offsetof(ControlRequest, value) == 6, "value at byte 6");
static_assert(offsetof(ControlRequest, index) == 8, "index at byte 8");

constexpr uint8_t kHostToDevice = 0;
constexpr uint8_t kDeviceToHost = 1;
constexpr uint8_t kVendorRequest = 2;

inline uint16_t swapBytes16(uint32_t v) {
  return static_cast<uint16_t>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
}

// The instrument's numbers in data stages and replies: most significant byte first.
inline void putBigEndian16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
inline uint16_t bigEndian16(const uint8_t* at) {
  return static_cast<uint16_t>((at[0] << 8) | at[1]);
}
inline uint32_t bigEndian24(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 16) | (static_cast<uint32_t>(at[1]) << 8) | at[2];
}
inline uint32_t bigEndian32(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | bigEndian24(at + 1);
}

// A vendor request to the device with plain 16-bit value and index.
inline ControlRequest makeRequest(uint8_t direction, uint8_t request, uint16_t value,
                                  uint16_t index) {
  return ControlRequest{direction, kVendorRequest, 0, 0, request, 0, value, index};
}

// Puts a 24-bit parameter into value and index so that the instrument receives it most
// significant byte first, followed by a zero byte. Bits above 23 are lost.
inline void setParameter24(ControlRequest& request, uint32_t p) {
  request.value = swapBytes16((p * 256) >> 16);
  request.index = swapBytes16((p * 256) & 0xFFFF);
}

// The 24-bit parameter a request carries, as setParameter24 put it there.
inline uint32_t parameter24(const ControlRequest& request) {
  return (static_cast<uint32_t>(swapBytes16(request.value)) << 8) |
         (swapBytes16(request.index) >> 8);
}

}  // namespace tqsense
