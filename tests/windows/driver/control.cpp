/*
 * Talks to the test driver's control device; each request goes through send as an overlapped
 * DeviceIoControl call. Tests script the driver and take its log, while the serving program
 * fetches forwarded requests with nextRequest and returns results by sequence with answer. Call
 * open first, and use one object from one thread at a time, since its requests share one event.
 */
#include "control.h"

#include <cstring>

namespace tqsimdrv {

Control::Control()
    : handle_(INVALID_HANDLE_VALUE), event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

Control::~Control() {
  if (isOpen()) CloseHandle(handle_);
  CloseHandle(event_);
}

bool Control::open() {
  if (!isOpen()) {
    handle_ = CreateFileA(TQSIM_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  }
  return isOpen();
}

bool Control::send(DWORD code, const void* input, DWORD inputSize, void* output, DWORD outputSize,
                   DWORD* returned, DWORD timeoutMs) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event_;
  ResetEvent(event_);
  if (!DeviceIoControl(handle_, code, const_cast<void*>(input), inputSize, output, outputSize,
                       nullptr, &overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  // After a timeout the request is cancelled, but GetOverlappedResult still waits for it to end,
  // because overlapped and the buffers stay in use until then. A request that finishes just before
  // the cancel still counts as done.
  if (WaitForSingleObject(event_, timeoutMs) == WAIT_TIMEOUT) CancelIo(handle_);
  DWORD bytes = 0;
  bool done = GetOverlappedResult(handle_, &overlapped, &bytes, TRUE) != FALSE;
  if (returned != nullptr) *returned = bytes;
  return done;
}

// The driver also discards armed completions here, so call this before completeAtOnce.
bool Control::setNames(ULONG names) {
  return send(IOCTL_TQSIM_SET_NAMES, &names, sizeof names, nullptr, 0, nullptr);
}

// The driver holds up to 8 of these; a matching control request uses up the first one armed for
// it.
bool Control::completeAtOnce(uint8_t request, LONG status, ULONG information) {
  TqsimAtOnce disposition = {request, status, information};
  return send(IOCTL_TQSIM_AT_ONCE, &disposition, sizeof disposition, nullptr, 0, nullptr);
}

Log Control::takeLog() {
  // Room for a full log, because each take clears the driver's record and events that do not fit
  // are only counted as lost.
  std::vector<uint8_t> buffer(sizeof(TqsimLog) + TQSIM_LOG_CAPACITY * sizeof(TqsimEvent));
  DWORD returned = 0;
  Log log;
  if (!send(IOCTL_TQSIM_TAKE_LOG, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
            &returned) ||
      returned < sizeof(TqsimLog)) {
    return log;
  }
  log.taken = true;
  std::memcpy(&log.counts, buffer.data(), sizeof log.counts);
  log.events.resize(log.counts.count);
  std::memcpy(log.events.data(), buffer.data() + sizeof log.counts,
              log.events.size() * sizeof(TqsimEvent));
  return log;
}

std::string Control::command(const std::string& text) {
  char reply[TQSIM_MAX_BYTES];
  DWORD returned = 0;
  if (!send(IOCTL_TQSIM_COMMAND, text.data(), static_cast<DWORD>(text.size()), reply, sizeof reply,
            &returned)) {
    return "";
  }
  return std::string(reply, returned);
}

bool Control::nextRequest(Forwarded& request) {
  std::vector<uint8_t> buffer(TQSIM_FORWARD_SIZE);
  DWORD returned = 0;
  if (!send(IOCTL_TQSIM_NEXT_REQUEST, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
            &returned, INFINITE) ||
      returned < sizeof(TqsimForward)) {
    return false;
  }
  std::memcpy(&request.header, buffer.data(), sizeof request.header);
  // The size check above keeps this unsigned subtraction from wrapping; 10 input and 64 data bytes
  // need 74 after the header.
  if (returned - sizeof request.header < request.header.inputLength + request.header.dataLength) {
    return false;
  }
  const uint8_t* input = buffer.data() + sizeof request.header;
  const uint8_t* data = input + request.header.inputLength;
  request.input.assign(input, data);
  request.data.assign(data, data + request.header.dataLength);
  return true;
}

// Also false when the request was cancelled meanwhile, as the driver no longer finds its sequence
// waiting.
bool Control::answer(ULONG sequence, LONG status, ULONG information,
                     const std::vector<uint8_t>& data) {
  std::vector<uint8_t> buffer(sizeof(TqsimAnswer) + data.size());
  TqsimAnswer header = {sequence, status, information, static_cast<ULONG>(data.size())};
  std::memcpy(buffer.data(), &header, sizeof header);
  if (!data.empty()) std::memcpy(buffer.data() + sizeof header, data.data(), data.size());
  return send(IOCTL_TQSIM_ANSWER, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
              nullptr);
}

}  // namespace tqsimdrv
