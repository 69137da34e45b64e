// Feeds arbitrary line bytes through the host's readBytes into the serial link's reply state
// machine, for every request kind, and checks what the link hands back.
//
// Input: a sequence of exchanges. Each starts with two control bytes (request kind and the
// length of its data stage), then the line bytes, of which the exchange takes as many as it reads;
// when the input runs out every further read times out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/instrument_state.h"
#include "link/link.h"

namespace {

using namespace tqsense;

const uint8_t* line = nullptr;
size_t lineLeft = 0;
int32_t* firstCount = nullptr;
bool countSeen = false;

void check(bool ok) {
  if (!ok) std::abort();
}

int32_t beforeRequest() {
  countSeen = false;
  return 0;
}

int32_t readBytes(uint8_t* buffer, int32_t* count, int32_t reserved, float timeoutSeconds) {
  check(reserved == 0);
  check(timeoutSeconds >= 5.0f && timeoutSeconds < 5.0f + 70000.0f);
  if (!countSeen) {
    check(*count == 1);
    firstCount = count;
    countSeen = true;
  }
  check(count == firstCount);
  if (lineLeft == 0) return 121;
  buffer[0] = *line++;
  --lineLeft;
  // The host may do what it likes with the count; the library must not care.
  *count = static_cast<int32_t>(lineLeft);
  return 0;
}

int32_t writeBytes(const uint8_t* frame, int32_t* length) {
  check(*length >= 12 && *length <= 252);
  check(frame[0] == 'K' && frame[1] == 'A');
  check(frame[*length - 2] == 'P' && frame[*length - 1] == 'O');
  return 0;
}

SerialCallbacks callbacks = {sizeof(SerialCallbacks), beforeRequest, readBytes, writeBytes};

const uint8_t kCodes[] = {CMD_LOAD_CONFIG, CMD_MEASURE,      CMD_SCAN_LEVELS, CMD_MEASURE_PERIOD,
                          CMD_EEPROM_READ, CMD_EEPROM_WRITE, CMD_GET_STATUS,  CMD_RESET};

void exchange(uint8_t kind, uint8_t stageLength) {
  uint8_t code = kCodes[kind % sizeof kCodes];
  uint8_t direction =
      code == CMD_EEPROM_READ || code == CMD_GET_STATUS ? kDeviceToHost : kHostToDevice;
  ControlRequest request = makeRequest(direction, code, 0, 0);
  setParameter24(request, static_cast<uint32_t>(kind) * 0x10101u);
  uint8_t stage[260];
  std::memset(stage, 0xA5, sizeof stage);
  uint32_t length = stageLength;  // up to 255: the host-to-device limit of 240 is crossed too
  uint32_t bytes = 0xDEADBEEF;
  uint8_t result = controlTransfer(nullptr, &request, stage, length, kRequestTimeoutMs, &bytes);
  if (result == 0) {
    check(state.lastError != 0 || state.lastErrorIsSystem == 1);
    return;
  }
  check(state.replyLength <= sizeof state.replyData);
  if (direction == kDeviceToHost) {
    check(bytes == state.replyLength);
    for (uint32_t i = length; i < sizeof stage; ++i) check(stage[i] == 0xA5);
  }
  for (int i = 0; i < 12; ++i) {
    uint8_t packet[12];
    std::memset(packet, 0x5A, sizeof packet);
    uint32_t got = 0xDEADBEEF;
    if (!bulkRead(nullptr, packet, 8, 0, &got)) {
      check(state.replyLength == 0 && state.lastError == ERR_BAD_REPLY);
      return;
    }
    check(got <= 8 && got <= state.replyLength);
    for (uint32_t j = got; j < sizeof packet; ++j) check(packet[j] == 0x5A);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  state = InstrumentState{};
  state.serialMode = 1;
  state.serialCallbacks = &callbacks;
  while (size >= 2) {
    uint8_t kind = data[0];
    uint8_t stageLength = data[1];
    line = data + 2;
    lineLeft = size - 2;
    exchange(kind, stageLength);
    size_t used = static_cast<size_t>(line - (data + 2));
    data += 2 + used;
    size -= 2 + used;
  }
  return 0;
}
