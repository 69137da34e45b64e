// Requests through the host's serial callbacks: each request goes out as one framed byte string and
// its answer comes back as one reply frame, read a byte at a time. bulkRead hands out the data of
// the last reply in pieces, from a cursor that each reply resets.
#include <cstring>

#include "api/instrument_state.h"
#include "link/link.h"

namespace tqsense {
namespace {

constexpr uint32_t kFrameOverhead = 12;
constexpr uint32_t kMaxFrameData = sizeof state.serialFrame - kFrameOverhead;
constexpr uint32_t kHeaderBytes = sizeof state.replyHeader;
constexpr uint32_t kMaxReplyData = sizeof state.replyData;
// Bytes a reply may be preceded by (stray bytes, or a repeated opening character) before the line
// counts as talking nonsense.
constexpr uint32_t kMaxSkippedBytes = 4096;
constexpr uint32_t kReadTimeoutMs = 5000;
constexpr double kReadTimeoutSeconds = kReadTimeoutMs / 1000.0;

enum ReplyState { kReplyOpen1, kReplyOpen2, kReplyHeader, kReplyData, kReplyClose1, kReplyClose2 };

// Builds the request frame in serialFrame and returns its length.
uint32_t buildFrame(const ControlRequest* request, const uint8_t* data, uint32_t length) {
  uint8_t* frame = state.serialFrame;
  uint32_t sent = request->direction == kHostToDevice ? length : 0;
  frame[0] = kOpenRequest1;
  frame[1] = kOpenRequest2;
  frame[2] = static_cast<uint8_t>(request->direction * 128 + request->requestType * 32 +
                                  request->recipient);
  frame[3] = request->request;
  frame[4] = static_cast<uint8_t>(request->value);
  frame[5] = static_cast<uint8_t>(request->value >> 8);
  frame[6] = static_cast<uint8_t>(request->index);
  frame[7] = static_cast<uint8_t>(request->index >> 8);
  frame[8] = static_cast<uint8_t>(length);
  frame[9] = static_cast<uint8_t>(length >> 8);
  if (sent > 0) std::memcpy(frame + 10, data, sent);
  frame[10 + sent] = kCloseRequest1;
  frame[11 + sent] = kCloseRequest2;
  return kFrameOverhead + sent;
}

// Reads one byte of the reply; a non-zero status of the host is recorded as the failure.
uint8_t readByte(uint8_t* byte, int32_t* count, double timeoutSeconds) {
  int32_t status =
      state.serialCallbacks->readBytes(byte, count, 0, static_cast<float>(timeoutSeconds));
  if (status != 0) return failSystem(static_cast<uint32_t>(status));
  return 1;
}

// The reply state machine: lead-in, opening, header, data, closing. Fills replyHeader, replyData
// and replyLength, and gives the reply's data length in `n`; result 1 when the reply was read in
// full. Every read before the first opening character waits 5 s plus the request's allowance, and
// so may the lead-in and the opening in all: a line that keeps dribbling other bytes is talking
// nonsense once that time has passed. The data are counted against the reply's own header,
// whatever happens to the stores meanwhile.
uint8_t readReply(uint32_t allowanceMs, uint32_t* n) {
  double firstByteSeconds = kReadTimeoutSeconds + allowanceMs / 1000.0;
  uint32_t openingMs = kReadTimeoutMs + allowanceMs;
  int32_t count = 1;
  ReplyState at = kReplyOpen1;
  uint32_t stored = 0;
  uint32_t skipped = 0;
  uint32_t length = 0;
  DWORD openedMs = GetTickCount();
  for (;;) {
    if (at == kReplyHeader && stored == kHeaderBytes) {
      length = state.replyHeader[6] + 256u * state.replyHeader[7];
      if (length > kMaxReplyData) return fail(ERR_BAD_REPLY);
      state.replyLength = length;
      state.replyCursor = 0;
      at = kReplyData;
      stored = 0;
    }
    if (at == kReplyData && stored == length) at = kReplyClose1;
    bool opening = at == kReplyOpen1 || at == kReplyOpen2;
    if (opening && GetTickCount() - openedMs >= openingMs) return fail(ERR_BAD_REPLY);
    uint8_t byte = 0;
    double timeoutSeconds = at == kReplyOpen1 ? firstByteSeconds : kReadTimeoutSeconds;
    if (!readByte(&byte, &count, timeoutSeconds)) return 0;
    switch (at) {
      case kReplyOpen1:
        if (byte == kOpenReply1) {
          at = kReplyOpen2;
          skipped = 0;
        } else if (++skipped > kMaxSkippedBytes) {
          return fail(ERR_BAD_REPLY);
        }
        break;
      case kReplyOpen2:
        if (byte == kOpenReply2) {
          at = kReplyHeader;
          stored = 0;
        } else if (byte != kOpenReply1 || ++skipped > kMaxSkippedBytes) {
          return fail(ERR_BAD_REPLY);
        }
        break;
      case kReplyHeader:
        state.replyHeader[stored++] = byte;
        break;
      case kReplyData:
        state.replyData[stored++] = byte;
        break;
      case kReplyClose1:
        if (byte != kCloseReply1) return fail(ERR_BAD_REPLY);
        at = kReplyClose2;
        break;
      case kReplyClose2:
        if (byte != kCloseReply2) return fail(ERR_BAD_REPLY);
        *n = length;
        return 1;
    }
  }
}

}  // namespace

uint8_t serialControlTransfer(const ControlRequest* request, uint8_t* data, uint32_t length,
                              uint32_t expectedReply, uint32_t* bytesReturned) {
  if (request->direction == kHostToDevice && length > kMaxFrameData) return fail(ERR_BAD_ARGUMENT);
  int32_t frameLength = static_cast<int32_t>(buildFrame(request, data, length));
  const SerialCallbacks* host = state.serialCallbacks;
  host->beforeRequest();
  int32_t status = host->writeBytes(state.serialFrame, &frameLength);
  if (status != 0) return failSystem(static_cast<uint32_t>(status));
  bool sendsStage = request->direction == kHostToDevice && length >= kLongWindowAt + 2;
  uint16_t longWindow = sendsStage ? bigEndian16(data + kLongWindowAt) : 0;
  uint32_t allowanceMs = answerAllowanceMs(request->request, parameter24(*request), longWindow);
  uint32_t n = 0;
  if (!readReply(allowanceMs, &n)) return 0;
  // The whole answer of a measurement request is here: one of another length would be handed out
  // as packets it does not hold.
  if (expectedReply != kAnyReply && n != expectedReply) return fail(ERR_BAD_REPLY);
  if (request->direction == kDeviceToHost) {
    uint32_t copied = n < length ? n : length;
    if (copied > 0) std::memcpy(data, state.replyData, copied);
    *bytesReturned = n;
  }
  return 1;
}

uint8_t serialBulkRead(uint8_t* packet, uint32_t size, uint32_t* bytesReturned) {
  if (state.replyLength == 0) return fail(ERR_BAD_REPLY);
  uint32_t remaining = state.replyLength - state.replyCursor;
  uint32_t handed = size < remaining ? size : remaining;
  if (handed > 0) std::memcpy(packet, state.replyData + state.replyCursor, handed);
  state.replyCursor += handed;
  if (state.replyCursor == state.replyLength) state.replyCursor = 0;
  *bytesReturned = handed;
  return 1;
}

}  // namespace tqsense
