#include "api/instrument_state.h"

#include <atomic>

namespace tqsense {

InstrumentState state;

namespace {

// Set while an export runs. An atomic flag, not a field of the state record, so that a call on
// another thread sees it and the record stays plain values.
std::atomic<bool> callRunning{false};

}  // namespace

bool enterCall() {
  return !callRunning.exchange(true, std::memory_order_acquire);
}

void leaveCall() {
  callRunning.store(false, std::memory_order_release);
}

}  // namespace tqsense
