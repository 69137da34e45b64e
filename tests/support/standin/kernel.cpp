// Stand-in for the kernel services on systems without Windows: device objects backed by driver
// models, manual-reset events, overlapped requests completed on a virtual (or real) clock, and a
// heap that can be told to fail. Every call is recorded for tests.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/kernel.h"
#include "standin/driver_model.h"

namespace {

enum class HandleKind { kDevice, kEvent };

struct Handle {
  HandleKind kind;
  standin::DriverModel* model = nullptr;  // devices
  bool signalled = false;                 // events
};

// A request leaves kPending once, through settle() or CancelIo, and its entry then stays until
// GetOverlappedResult collects it.
enum class Progress { kPending, kCompleted, kFailed };

// A request that did not complete inside DeviceIoControl, keyed by its OVERLAPPED record.
struct InFlight {
  HANDLE device;
  HANDLE event;
  standin::IoCompletion completion;
  // Absolute clock time of completion; it has no meaning for kNever.
  uint32_t dueMs;
  Progress progress = Progress::kPending;
  uint32_t error = 0;
};

// All state shared by the kernel calls and the control functions. Nothing here is locked, so two
// threads must not call in at once.
struct Kernel {
  std::map<std::string, standin::DriverModel*> devices;
  std::map<uintptr_t, Handle> handles;
  std::map<OVERLAPPED*, InFlight> inFlight;
  // Starts above the heap's pseudo-handle 0x10. reset() does not rewind it, so a handle kept from
  // before a reset is unknown instead of matching a new one.
  uintptr_t nextHandle = 0x100;
  uint32_t virtualMs = 0;
  bool realTime = false;
  std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
  std::vector<std::string> calls;
  std::vector<std::string> violations;
  int heapSkip = 0;
  int heapFailures = 0;
  int liveBlocks = 0;
  int allocations = 0;
  std::vector<size_t> allocationSizes;
};

// Built on first use, so a call made during static initialisation elsewhere finds it ready.
Kernel& kernel() {
  static Kernel k;
  return k;
}

// Successful calls do not clear it, so it tells something only right after a call that failed and
// set it.
thread_local DWORD lastError = 0;

void record(const std::string& line) {
  kernel().calls.push_back(line);
}
void violation(const std::string& what) {
  kernel().violations.push_back(what);
}

std::string hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// A handle of the other kind counts as unknown, so waiting on a device handle is reported like
// waiting on a closed event.
Handle* find(HANDLE h, HandleKind kind) {
  auto it = kernel().handles.find(reinterpret_cast<uintptr_t>(h));
  if (it == kernel().handles.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

HANDLE newHandle(Handle handle) {
  uintptr_t value = kernel().nextHandle;
  kernel().nextHandle += 4;
  kernel().handles[value] = handle;
  return reinterpret_cast<HANDLE>(value);
}

// An unknown event is ignored, so a request may carry none. Nothing clears the flag again: a later
// wait on the same event returns at once, even if a newer request is still pending.
void signal(HANDLE event) {
  if (Handle* h = find(event, HandleKind::kEvent)) h->signalled = true;
}

// Moves the clock to `ms`, sleeping for real in real-time mode.
void advanceTo(uint32_t ms) {
  uint32_t now = standin::clockMs();
  // The clock never moves back, so advancing to a due time already past does nothing.
  if (ms <= now) return;
  if (kernel().realTime) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms - now));
  } else {
    kernel().virtualMs = ms;
  }
}

// Completes a pending request whose time has come.
void settle(InFlight& request) {
  // A cancelled request stays failed even when its due time comes later.
  if (request.progress != Progress::kPending) return;
  // never() has a delay of 0, so without this test the request would look due from the start.
  if (request.completion.kind == standin::IoCompletion::kNever) return;
  if (standin::clockMs() < request.dueMs) return;
  if (request.completion.kind == standin::IoCompletion::kFail) {
    request.progress = Progress::kFailed;
    request.error = request.completion.error;
  } else {
    request.progress = Progress::kCompleted;
  }
  // Failure signals too: the waiter wakes either way and learns the outcome from
  // GetOverlappedResult.
  signal(request.event);
}

InFlight* waitingOn(HANDLE event) {
  for (auto& entry : kernel().inFlight) {
    if (entry.second.event == event && entry.second.progress == Progress::kPending) {
      return &entry.second;
    }
  }
  return nullptr;
}

}  // namespace

HANDLE CreateFileA(LPCSTR name, DWORD, DWORD, void*, DWORD, DWORD, HANDLE) {
  auto it = kernel().devices.find(name);
  if (it == kernel().devices.end()) {
    record(std::string("CreateFileA ") + name + " = fail");
    lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  record(std::string("CreateFileA ") + name + " = ok");
  Handle device{HandleKind::kDevice};
  // The handle keeps the model itself, so removing the name later does not affect it; the model
  // must outlive its open handles.
  device.model = it->second;
  return newHandle(device);
}

BOOL CloseHandle(HANDLE handle) {
  auto it = kernel().handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == kernel().handles.end()) {
    record("CloseHandle unknown");
    violation("CloseHandle of an unknown handle");
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  bool isEvent = it->second.kind == HandleKind::kEvent;
  record(isEvent ? "CloseHandle event" : "CloseHandle device");
  for (auto& entry : kernel().inFlight) {
    // Progress changes only in a wait, a collection or CancelIo, so a request whose due time
    // passed unnoticed still counts as pending.
    if (entry.second.progress != Progress::kPending) continue;
    if (entry.second.event == handle) violation("event closed while its request is in flight");
  }
  kernel().handles.erase(it);
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* input, DWORD inputSize, void* output,
                     DWORD outputSize, DWORD* bytesReturned, OVERLAPPED* overlapped) {
  Handle* h = find(device, HandleKind::kDevice);
  std::string line = "DeviceIoControl " + hex(code);
  if (h == nullptr || overlapped == nullptr) {
    record(line + " = bad handle");
    violation("DeviceIoControl without an open device or an OVERLAPPED record");
    lastError = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  // Entries last until collected, so reusing a record after a finished wait or a CancelIo, without
  // GetOverlappedResult in between, is reported too.
  if (kernel().inFlight.count(overlapped) != 0) {
    violation("OVERLAPPED record reused while a request on it is in flight");
  }
  standin::IoRequest request{code, static_cast<const uint8_t*>(input), inputSize,
                             static_cast<uint8_t*>(output), outputSize};
  // The model sees the buffers now, at submission, even when it answers kLater; only the byte
  // count and the event are held back until the due time.
  standin::IoCompletion completion = h->model->handle(request);
  switch (completion.kind) {
    case standin::IoCompletion::kNow:
      record(line + " = ok " + std::to_string(completion.bytes));
      if (bytesReturned != nullptr) *bytesReturned = completion.bytes;
      // No in-flight entry is made on this path, so GetOverlappedResult takes the count from here.
      overlapped->InternalHigh = completion.bytes;
      signal(overlapped->hEvent);
      return TRUE;
    // Nothing is left to wait for, collect or cancel: no entry is made and the event is not
    // signalled.
    case standin::IoCompletion::kRefuse:
      record(line + " = fail (" + std::to_string(completion.error) + ")");
      lastError = completion.error;
      return FALSE;
    // kLater, kNever and kFail. With delayMs 20 at clock 100 the request is due at 120; a kFail
    // without delay is still reported as pending first.
    default:
      record(line + " = pending");
      kernel().inFlight[overlapped] =
          InFlight{device, overlapped->hEvent, completion, standin::clockMs() + completion.delayMs};
      lastError = ERROR_IO_PENDING;
      return FALSE;
  }
}

HANDLE CreateEventA(void*, BOOL, BOOL initialState, LPCSTR) {
  record("CreateEventA");
  Handle event{HandleKind::kEvent};
  event.signalled = initialState != FALSE;
  return newHandle(event);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Handle* event = find(handle, HandleKind::kEvent);
  DWORD outcome = WAIT_OBJECT_0;
  if (event == nullptr) {
    violation("wait on an unknown handle");
    outcome = 0xFFFFFFFF;
  } else if (!event->signalled) {
    InFlight* request = waitingOn(handle);
    uint32_t deadline = standin::clockMs() + milliseconds;
    // For a 50 ms wait at clock 100 the deadline is 150. A request due at 120 ends the wait with
    // the clock at 120; one due at 200 times out with the clock at 150.
    bool completes = request != nullptr &&
                     request->completion.kind != standin::IoCompletion::kNever &&
                     request->dueMs <= deadline;
    if (completes) {
      advanceTo(request->dueMs);
      settle(*request);
    } else {
      if (milliseconds == INFINITE) violation("infinite wait that never ends");
      advanceTo(deadline);
      // The request stays pending after a time-out, so the caller has to cancel and collect it
      // before giving up its record or event.
      outcome = WAIT_TIMEOUT;
    }
  }
  // LibraryTest::waits() parses the time-out out of this line, so the text before the number must
  // not change.
  record("WaitForSingleObject " + std::to_string(milliseconds) + " = " + std::to_string(outcome));
  return outcome;
}

BOOL GetOverlappedResult(HANDLE, OVERLAPPED* overlapped, DWORD* bytes, BOOL wait) {
  std::string line = std::string("GetOverlappedResult ") + (wait ? "wait" : "nowait");
  auto it = kernel().inFlight.find(overlapped);
  if (it == kernel().inFlight.end()) {
    // Completed inside DeviceIoControl.
    if (bytes != nullptr) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
    record(line + " = 1");
    return TRUE;
  }
  InFlight& request = it->second;
  if (request.progress == Progress::kPending && wait) {
    // Blocking here would hang the test, so the misuse is noted and the call fails with
    // ERROR_IO_INCOMPLETE.
    if (request.completion.kind == standin::IoCompletion::kNever) {
      violation("GetOverlappedResult waits for a request that never completes");
    } else {
      advanceTo(request.dueMs);
      settle(request);
    }
  }
  BOOL result = FALSE;
  if (request.progress == Progress::kCompleted) {
    if (bytes != nullptr) *bytes = request.completion.bytes;
    result = TRUE;
  } else {
    lastError = request.progress == Progress::kFailed ? request.error : ERROR_IO_INCOMPLETE;
  }
  // A pending entry stays, so it can be asked about again. After the erase `request` refers to
  // nothing, and the lines below must not use it.
  if (request.progress != Progress::kPending) kernel().inFlight.erase(it);
  record(line + " = " + (result ? std::string("1") : "0 (" + std::to_string(lastError) + ")"));
  return result;
}

BOOL CancelIo(HANDLE device) {
  record("CancelIo");
  for (auto& entry : kernel().inFlight) {
    InFlight& request = entry.second;
    if (request.device != device || request.progress != Progress::kPending) continue;
    // The entry is kept, so the caller still collects it and gets ERROR_OPERATION_ABORTED; the
    // signal lets a wait on it return without moving the clock.
    request.progress = Progress::kFailed;
    request.error = ERROR_OPERATION_ABORTED;
    signal(request.event);
  }
  return TRUE;
}

DWORD GetLastError() {
  return lastError;
}

void Sleep(DWORD milliseconds) {
  record("Sleep " + std::to_string(milliseconds));
  // Only the clock moves; a request that falls due meanwhile is settled by the next wait on its
  // event.
  advanceTo(standin::clockMs() + milliseconds);
}

DWORD GetTickCount() {
  return standin::clockMs();
}

HANDLE GetProcessHeap() {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x10));
}

void* HeapAlloc(HANDLE, DWORD, size_t bytes) {
  Kernel& k = kernel();
  // Skips are used up before failures: with skip 2 and count 1 the third call fails and the fourth
  // succeeds.
  if (k.heapSkip > 0) {
    --k.heapSkip;
  } else if (k.heapFailures > 0) {
    --k.heapFailures;
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failed allocation; the recorded size is
  // still 0.
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block != nullptr) {
    ++k.liveBlocks;
    ++k.allocations;
    k.allocationSizes.push_back(bytes);
  }
  return block;
}

BOOL HeapFree(HANDLE, DWORD, void* block) {
  if (block == nullptr) return TRUE;
  --kernel().liveBlocks;
  std::free(block);
  return TRUE;
}

namespace standin {

void installDevice(const std::string& name, DriverModel* model) {
  if (model == nullptr) {
    kernel().devices.erase(name);
  } else {
    kernel().devices[name] = model;
  }
}

void reset() {
  Kernel& k = kernel();
  k.devices.clear();
  k.handles.clear();
  k.inFlight.clear();
  k.virtualMs = 0;
  k.realTime = false;
  k.calls.clear();
  k.violations.clear();
  k.heapSkip = 0;
  k.heapFailures = 0;
  // Blocks still held are not freed, and freeing one after the reset takes the count to -1.
  k.liveBlocks = 0;
  k.allocations = 0;
  k.allocationSizes.clear();
  lastError = 0;
}

uint32_t clockMs() {
  Kernel& k = kernel();
  if (!k.realTime) return k.virtualMs;
  auto elapsed = std::chrono::steady_clock::now() - k.realStart;
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void advanceClock(uint32_t milliseconds) {
  advanceTo(clockMs() + milliseconds);
}

void setRealTime(bool real) {
  Kernel& k = kernel();
  if (real == k.realTime) return;
  // Read before the mode flips, because clockMs() depends on it. Going real at 250 puts realStart
  // 250 ms in the past, so the clock carries on from 250.
  uint32_t now = clockMs();
  k.realTime = real;
  if (real) {
    k.realStart = std::chrono::steady_clock::now() - std::chrono::milliseconds(now);
  } else {
    k.virtualMs = now;
  }
}

// A live reference: it grows with further calls and empties on clearCalls(), so copy it to compare
// before and after.
const std::vector<std::string>& calls() {
  return kernel().calls;
}
void clearCalls() {
  kernel().calls.clear();
}
const std::vector<std::string>& violations() {
  return kernel().violations;
}
int openHandles() {
  return static_cast<int>(kernel().handles.size());
}

void failHeapAllocations(int count, int skip) {
  // Replaces what was left of an earlier script; a count of 0 turns the failures off.
  kernel().heapFailures = count;
  kernel().heapSkip = skip;
}
int liveHeapBlocks() {
  return kernel().liveBlocks;
}
int heapAllocations() {
  // Successful allocations only, including those since freed.
  return kernel().allocations;
}
const std::vector<size_t>& heapAllocationSizes() {
  return kernel().allocationSizes;
}

}  // namespace standin
