// The start-up sequence: device open, reset and status poll, calibration load, upload of the
// configuration image, the first measurement and the record handed to the host.
#include <cstring>

#include "api/instrument_state.h"
#include "api/startup.h"
#include "calmem/calmem.h"
#include "link/link.h"
#include "measure/measure.h"
#include "resources/config_image.h"

namespace tqsense {
namespace {

constexpr uint32_t kPieceBytes = 8;
constexpr uint32_t kUploadScratchBytes = kConfigImageLength + 500;
constexpr uint32_t kPaddingBytes = 200;
constexpr uint32_t kStreamEnd = kConfigImageLength + 20;  // pieces start below this offset
constexpr DWORD kSettleMs = 500;
constexpr uint32_t kFirstMeasurementMicros = 500;
constexpr uint16_t kPrimaryModel = 770;
constexpr uint16_t kSecondaryModel = 769;
constexpr uint8_t kStatusReady = 1;
constexpr uint8_t kStatusConfigured = 0;
constexpr uint8_t kStatusRequestFailed = 3;

HANDLE openByName(const char* name) {
  return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
}

void clearCounters() {
  for (int c = 0; c < 8; ++c) {
    state.pulseTotal[c] = 0;
    state.firstEdgeTime[c] = 0;
    state.lastEdgeTime[c] = 0;
    state.previousPulseTotal[c] = 0;
  }
}

// Polls until the instrument reports that it is ready, for as long as one request may take.
uint8_t awaitReady() {
  DWORD firstPollMs = GetTickCount();
  while (readStatus() != kStatusReady) {
    if (GetTickCount() - firstPollMs >= kRequestTimeoutMs) return fail(ERR_TIMEOUT);
  }
  return 1;
}

// Descrambles the image into a scratch buffer and sends it, padded with 0xFF, piece by piece.
uint8_t uploadImage() {
  uint8_t* stream = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, kUploadScratchBytes));
  if (stream == nullptr) {
    setError(ERROR_NOT_ENOUGH_MEMORY, 1);
    return 0;
  }
  descrambleImage(kConfigImage, stream, kConfigImageLength);
  std::memset(stream + kConfigImageLength, 0xFF, kPaddingBytes);
  uint8_t sent = 1;
  for (uint32_t offset = 0; offset < kStreamEnd && sent; offset += kPieceBytes) {
    sent = sendConfigChunk(stream + offset);
  }
  HeapFree(GetProcessHeap(), 0, stream);
  return sent;
}

uint8_t measureOnce() {
  uint32_t counts[8];
  uint32_t ticks[8];
  return measureChannels(kFirstMeasurementMicros, counts, ticks, 1);
}

void reportIdentity(DeviceInfo* info) {
  state.modelCode = state.secondaryDevice == 0 ? kPrimaryModel : kSecondaryModel;
  DeviceInfo filled = {};
  filled.modelCode = state.modelCode;
  filled.calibrationVersion = state.calibrationVersion;
  std::memcpy(filled.serialNumber, state.serialNumber, sizeof filled.serialNumber);
  *info = filled;
}

}  // namespace

uint8_t startInstrument(DeviceInfo* info) {
  if (info == nullptr) return fail(ERR_BAD_ARGUMENT);
  if (state.started == 1) return fail(WARN_ALREADY_STARTED);
  if (state.serialMode == 0 && !openDevice()) return 0;
  if (!resetInstrument()) return 0;
  if (!loadCalibration()) return 0;
  if (!uploadImage()) return 0;
  if (readStatus() != kStatusConfigured) return 0;
  Sleep(kSettleMs);
  if (!measureOnce()) return 0;
  reportIdentity(info);
  state.started = 1;
  state.refreshRate = 0.0f;
  return 1;
}

uint8_t openDevice() {
  // A failed start-up leaves its handle open; it is not to be lost to the new one.
  if (hasDevice(state.deviceHandle)) closeDevice(state.deviceHandle);
  clearError();
  state.deviceHandle = openByName(kPrimaryDeviceName);
  state.secondaryDevice = state.deviceHandle == INVALID_HANDLE_VALUE ? 1 : 0;
  if (state.secondaryDevice == 0) return 1;
  state.deviceHandle = openByName(kSecondaryDeviceName);
  if (state.deviceHandle == INVALID_HANDLE_VALUE) {
    setError(GetLastError(), 1);
    return 0;
  }
  return 1;
}

uint8_t resetInstrument() {
  ControlRequest request = makeRequest(kHostToDevice, CMD_RESET, 0, 0);
  uint32_t bytes = 0;
  if (!controlTransfer(state.deviceHandle, &request, nullptr, 0, kRequestTimeoutMs, &bytes))
    return fail(ERR_BAD_REPLY);
  if (!awaitReady()) return 0;
  clearCounters();
  return 1;
}

uint8_t readStatus() {
  ControlRequest request = makeRequest(kDeviceToHost, CMD_GET_STATUS, 0, 0);
  uint8_t reply[8] = {};
  uint32_t bytes = 0;
  if (!controlTransfer(state.deviceHandle, &request, reply, sizeof reply, kRequestTimeoutMs,
                       &bytes) ||
      bytes != sizeof reply) {
    setError(ERR_BAD_REPLY, 0);
    return kStatusRequestFailed;
  }
  return reply[0];
}

uint8_t sendConfigChunk(const uint8_t piece[8]) {
  ControlRequest request = makeRequest(kHostToDevice, CMD_LOAD_CONFIG, 0, 0);
  uint8_t stage[kPieceBytes];
  std::memcpy(stage, piece, sizeof stage);
  uint32_t bytes = 0;
  return controlTransfer(state.deviceHandle, &request, stage, sizeof stage, kRequestTimeoutMs,
                         &bytes);
}

void descrambleImage(const uint8_t* stored, uint8_t* output, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    output[i] = static_cast<uint8_t>(stored[(i * kImageStride) % length] ^ (i & 0xFF));
  }
}

}  // namespace tqsense
