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

constexpr uint32_t kUploadScratchBytes = kConfigImageLength + 500;
constexpr uint32_t kPaddingBytes = 200;
constexpr DWORD kSettleMs = 500;
constexpr uint32_t kFirstMeasurementMicros = 500;
constexpr uint16_t kPrimaryModel = 770;
constexpr uint16_t kSecondaryModel = 769;
constexpr uint8_t kStatusReady = 1;
constexpr uint8_t kStatusConfigured = 0;
constexpr uint8_t kStatusRequestFailed = 3;

void clearCounters() {
  for (int c = 0; c < 8; ++c) {
    state.pulseTotal[c] = 0;
    state.firstEdgeTime[c] = 0;
    state.lastEdgeTime[c] = 0;
    state.previousPulseTotal[c] = 0;
  }
}

// Whether the last request failed with the status of one of the host's serial callbacks, which is
// kept as the host gave it: its own code (a time-out of its line, say) tells the host more than
// ERR_BAD_REPLY would.
bool hostStatusRecorded() {
  return state.serialMode == 1 && state.lastErrorIsSystem == 1;
}

// A request of start-up that failed: ERR_BAD_REPLY, unless the host's status is recorded.
uint8_t failRequest() {
  return hostStatusRecorded() ? 0 : fail(ERR_BAD_REPLY);
}

// Polls until the instrument reports that it is ready, for as long as one request may take. A
// poll that the host's callbacks failed ends the polling with their status: the host said that its
// line failed, and its callbacks are not retried.
uint8_t awaitReady() {
  DWORD firstPollMs = GetTickCount();
  while (readStatus() != kStatusReady) {
    if (hostStatusRecorded()) return 0;
    if (GetTickCount() - firstPollMs >= kRequestTimeoutMs) return fail(ERR_TIMEOUT);
  }
  return 1;
}

// Descrambles the image into a scratch buffer and sends it, padded with 0xFF, piece by piece.
uint8_t uploadImage() {
  uint8_t* stream = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, kUploadScratchBytes));
  if (stream == nullptr) return failSystem(ERROR_NOT_ENOUGH_MEMORY);
  descrambleImage(kConfigImage, stream, kConfigImageLength);
  std::memset(stream + kConfigImageLength, 0xFF, kPaddingBytes);
  uint8_t sent = 1;
  for (uint32_t offset = 0; offset < kConfigStreamLength && sent; offset += kConfigPieceBytes) {
    sent = sendConfigChunk(stream + offset);
  }
  HeapFree(GetProcessHeap(), 0, stream);
  return sent;
}

// The free-running measurement the instrument needs before it counts in step with a display. Its
// readings are not used; the counter bookkeeping it updates is.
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

uint8_t startInstrument(DeviceInfo* info, uint32_t serialMode, const SerialCallbacks* callbacks) {
  if (info == nullptr) return fail(ERR_BAD_ARGUMENT);
  if (state.started == 1) return fail(WARN_ALREADY_STARTED);
  // The link is chosen only for a start-up that runs: a refused call leaves a running one alone.
  state.serialMode = serialMode;
  if (serialMode == 1) state.serialCallbacks = callbacks;
  if (state.serialMode == 0 && !openDevice()) return 0;
  if (!resetInstrument()) return 0;
  if (!loadCalibration()) return 0;
  if (!uploadImage()) return 0;
  // A status other than 0 fails with the error fields as the successful status request left them
  // (0, or ERR_TIMEOUT after its second attempt): the instrument's refusal has no code of its own.
  if (readStatus() != kStatusConfigured) return 0;
  Sleep(kSettleMs);
  if (!measureOnce()) return 0;
  reportIdentity(info);
  state.started = 1;
  state.refreshRate = 0.0f;
  return 1;
}

uint8_t resetInstrument() {
  ControlRequest request = makeRequest(kHostToDevice, CMD_RESET, 0, 0);
  uint32_t bytes = 0;
  if (!controlTransfer(state.deviceHandle, &request, nullptr, 0, kRequestTimeoutMs, &bytes))
    return failRequest();
  if (!awaitReady()) return 0;
  clearCounters();
  return 1;
}

uint8_t readStatus() {
  ControlRequest request = makeRequest(kDeviceToHost, CMD_GET_STATUS, 0, 0);
  uint8_t reply[8] = {};
  uint32_t bytes = 0;
  if (!controlTransfer(state.deviceHandle, &request, reply, sizeof reply, kRequestTimeoutMs,
                       &bytes)) {
    failRequest();
    return kStatusRequestFailed;
  }
  if (bytes != sizeof reply) {
    fail(ERR_BAD_REPLY);
    return kStatusRequestFailed;
  }
  return reply[0];
}

uint8_t sendConfigChunk(const uint8_t piece[8]) {
  ControlRequest request = makeRequest(kHostToDevice, CMD_LOAD_CONFIG, 0, 0);
  uint8_t stage[kConfigPieceBytes];
  std::memcpy(stage, piece, sizeof stage);
  uint32_t bytes = 0;
  return controlTransfer(state.deviceHandle, &request, stage, sizeof stage, kRequestTimeoutMs,
                         &bytes);
}

}  // namespace tqsense
