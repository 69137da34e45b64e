#include "api/instrument_state.h"

#include <atomic>

namespace tqsense {

InstrumentState state;

namespace {

// Set while an export runs. An atomic flag, not a field of the state record, so that a call on
// another thread sees it and the record stays plain values.
std::atomic<bool> callRunning{false};

// Set on a thread whose last call was refused; a call of its own that runs clears it, on its way
// in and out (a refusal inside one of its callbacks ends with it).
thread_local bool refusedHere = false;

}  // namespace

bool enterCall() {
  if (callRunning.exchange(true, std::memory_order_acquire)) return false;
  refusedHere = false;
  return true;
}

void leaveCall() {
  refusedHere = false;
  callRunning.store(false, std::memory_order_release);
}

uint8_t refuseCall() {
  refusedHere = true;
  return 0;
}

bool refusedOnThisThread() {
  return refusedHere;
}

}  // namespace tqsense
