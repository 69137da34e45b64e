// Calibration-memory access: chunked block reads through a heap scratch buffer, byte and word
// reads, and the guarded write that carries the new byte with its current neighbour.
#include <cstring>

#include "api/instrument_state.h"
#include "calmem/calmem.h"
#include "link/link.h"

namespace tqsense {
namespace {

// The address a request carries: the map address, shifted on the serial link.
uint16_t requestAddress(uint16_t address) {
  return state.serialMode == 1 ? static_cast<uint16_t>(address + kSerialAddressOffset) : address;
}

// One CMD_EEPROM_READ into `buffer`. A chunk that arrives short is a bad reply: the missing bytes
// would otherwise be taken from whatever the buffer held.
uint8_t readChunk(uint16_t address, uint16_t count, uint8_t* buffer) {
  ControlRequest request = makeRequest(kDeviceToHost, CMD_EEPROM_READ, address, count);
  uint32_t bytes = 0;
  if (!controlTransfer(state.deviceHandle, &request, buffer, count, kRequestTimeoutMs, &bytes)) {
    return 0;
  }
  if (bytes < count) return fail(ERR_BAD_REPLY);
  return 1;
}

}  // namespace

uint8_t readCalibrationBlock(uint16_t address, uint16_t length, uint8_t* destination) {
  if (length == 0) return 2;
  uint8_t* scratch = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, (length + 7u) & ~7u));
  if (scratch == nullptr) {
    failSystem(ERROR_NOT_ENOUGH_MEMORY);
    return 2;
  }
  uint16_t first = requestAddress(address);
  uint8_t status = 1;
  for (uint16_t done = 0; done < length;) {
    uint16_t chunk = length - done < kCalibrationChunkMax ? length - done : kCalibrationChunkMax;
    if (!readChunk(static_cast<uint16_t>(first + done), chunk, scratch)) {
      status = 0;
      break;
    }
    std::memcpy(destination + done, scratch, chunk);
    done = static_cast<uint16_t>(done + chunk);
  }
  HeapFree(GetProcessHeap(), 0, scratch);
  return status;
}

// A single byte is asked for as the four bytes from its address on, of which the first is kept: the
// instrument's reads are made in 4-byte units.
uint8_t readCalibrationByte(uint16_t address, uint8_t* out) {
  uint8_t bytes[4];
  uint8_t status = readCalibrationBlock(address, sizeof bytes, bytes);
  if (status == 1) *out = bytes[0];
  return status;
}

uint8_t readCalibrationWord(uint16_t address, uint16_t* out) {
  uint16_t word = 0;
  for (uint16_t i = 0; i < 2; ++i) {
    uint8_t b = 0;
    if (readCalibrationByte(static_cast<uint16_t>(address + i), &b) != 1) return 0;
    word = static_cast<uint16_t>(word * 256 + b);
  }
  *out = word;
  return 1;
}

uint8_t writeCalibrationByte(uint16_t address, uint8_t value) {
  uint8_t payload[8] = {};
  putBigEndian16(payload, static_cast<uint16_t>(kWriteGuard >> 16));
  putBigEndian16(payload + 4, static_cast<uint16_t>(kWriteGuard));
  // The write carries the pair: the new byte for the address and the current one after it.
  uint8_t status = readCalibrationByte(static_cast<uint16_t>(address + 1), &payload[3]);
  if (status != 1) return status;
  uint16_t target = requestAddress(address);
  payload[2] = value;
  uint16_t sum = target;
  for (int i = 0; i < 6; ++i) sum = static_cast<uint16_t>(sum + payload[i]);
  putBigEndian16(payload + 6, static_cast<uint16_t>(0 - sum));
  ControlRequest request = makeRequest(kHostToDevice, CMD_EEPROM_WRITE, target, 0);
  uint32_t bytes = 0;
  return controlTransfer(state.deviceHandle, &request, payload, sizeof payload, kRequestTimeoutMs,
                         &bytes);
}

float decodeStoredValue(const uint8_t bytes[4]) {
  uint32_t word = bigEndian32(bytes);
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

}  // namespace tqsense
