/*
 * Connects the library's plain C callbacks to one Line object and remembers what went wrong on it.
 * attachLine() must come before any callback runs, since they use the attached pointer unchecked.
 * Each read or write passes its result through report(), which keeps the first fault for
 * lineFault() until clearLineFault(). The timing helpers serve code that waits on the line.
 */
#include "line.h"

#include <cstdio>

#include "errors.h"
#include "interrupt.h"
#include "progress.h"

namespace cli {
namespace {

constexpr double kQuietSeconds = 0.3;
constexpr double kDrainExtraSeconds = 3.0;

Line* attached = nullptr;
LineFault firstFault;

int32_t report(const LineFault& fault) {
  if (fault.kind == LineFault::kNone) return 0;
  // A later fault still returns its own code but does not replace the first: a silence followed by
  // Ctrl-C stays recorded as silence.
  if (firstFault.kind == LineFault::kNone) firstFault = fault;
  return static_cast<int32_t>(fault.code);
}

// Once Ctrl-C was pressed every callback fails at once, so the running call ends.
bool stopped() {
  if (!interrupt::requested()) return false;
  // May not return: it ends the process when callbacks keep coming after the grace period.
  interrupt::quitIfLibraryStuck();
  return true;
}

int32_t TQ_CALL beforeRequest() {
  // Reports success even after Ctrl-C; the read or write that follows returns the failure.
  if (!stopped()) attached->discardInput();
  return 0;
}

int32_t TQ_CALL readBytes(uint8_t* buffer, int32_t*, int32_t, float timeoutSeconds) {
  if (stopped()) return report({LineFault::kInterrupted, interrupt::kStatus});
  return report(attached->readByte(buffer, timeoutSeconds));
}

int32_t TQ_CALL writeBytes(const uint8_t* frame, int32_t* length) {
  if (stopped()) return report({LineFault::kInterrupted, interrupt::kStatus});
  // A negative length becomes 0, as the cast would turn it into a huge size.
  return report(attached->write(frame, *length > 0 ? static_cast<size_t>(*length) : 0));
}

SerialCallbacks record = {sizeof(SerialCallbacks), beforeRequest, readBytes, writeBytes};

}  // namespace

Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double secondsUntil(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

void drainUntilQuiet(double seconds, const std::function<long()>& dropSome) {
  Clock::time_point until = after(seconds);
  Clock::time_point giveUp = after(seconds + kDrainExtraSeconds);
  Clock::time_point lastByte = Clock::now();
  while (Clock::now() < giveUp) {
    long dropped = dropSome();
    if (dropped < 0) return;
    if (dropped > 0) {
      lastByte = Clock::now();
      continue;
    }
    // Both must hold: the minimum time is over and the last byte is 0.3 s old. With seconds = 0.5,
    // a last byte at 0.4 s ends the drain at about 0.7 s, and endless input ends it at about 3.5
    // s.
    if (Clock::now() >= until && -secondsUntil(lastByte) >= kQuietSeconds) return;
  }
}

std::string describeFault(const LineFault& fault) {
  char waited[64];
  switch (fault.kind) {
    case LineFault::kNone:
      return "no fault on the line";
    case LineFault::kSilent:
      std::snprintf(waited, sizeof waited, "no byte within %.1f s", fault.waitedSeconds);
      return std::string("the instrument stopped answering (") + waited + ")";
    case LineFault::kClosed:
      return "the serial line was closed (" + describeSystemCode(fault.code) + ")";
    case LineFault::kStalled:
      std::snprintf(waited, sizeof waited, "%.1f s", fault.waitedSeconds);
      return std::string("the port did not take the request within ") + waited +
             " (a stuck driver or a line held by flow control)";
    case LineFault::kInterrupted:
      return "interrupted by Ctrl-C";
    case LineFault::kSystem:
      break;
  }
  return "the serial line failed: " + describeSystemCode(fault.code);
}

bool waitTick() {
  Progress::tick();
  return !interrupt::requested();
}

SerialCallbacks* attachLine(Line& line) {
  // There is a single pointer, so attaching another line redirects the same callbacks; the line
  // must outlive their use.
  attached = &line;
  return &record;
}

const LineFault& lineFault() {
  return firstFault;
}

void clearLineFault() {
  firstFault = LineFault{};
}

}  // namespace cli
