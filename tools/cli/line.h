// The line between the tool and the instrument, behind the library's serial callbacks: a serial
// port or the simulated instrument in this process. The bridge checks for Ctrl-C at every
// callback and remembers what went wrong on the line, which the library only sees as a status.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tqsense/tqsense.h"

namespace cli {

struct LineFault {
  enum Kind {
    kNone,
    kSilent,       // no byte came within the time the library allowed
    kClosed,       // hang-up, or the device went away
    kStalled,      // a write did not finish in time
    kInterrupted,  // Ctrl-C ended the wait
    kSystem,       // any other failure of the port, with the system's code
  };
  Kind kind = kNone;
  uint32_t code = 0;           // the status handed to the library
  double waitedSeconds = 0.0;  // kSilent and kStalled: how long the tool waited
};

// A sentence for a fault: "the instrument stopped answering (no byte within 5.0 s)".
std::string describeFault(const LineFault& fault);

class Line {
 public:
  virtual ~Line() = default;
  // Drops whatever the instrument sent that nobody read; called before each request.
  virtual void discardInput() = 0;
  // Reads one byte within timeoutSeconds. Long waits call waitTick() at least every 100 ms.
  virtual LineFault readByte(uint8_t* byte, double timeoutSeconds) = 0;
  // Writes all `count` bytes, or fails within a bounded time.
  virtual LineFault write(const uint8_t* bytes, size_t count) = 0;
  // After an interrupted request: drops bytes for `seconds`, then until the line is quiet, so
  // that a late reply does not reach the next session.
  virtual void drain(double seconds) = 0;
};

// Deadlines of the lines' waits, on the steady clock.
using Clock = std::chrono::steady_clock;
Clock::time_point after(double seconds);
double secondsUntil(Clock::time_point deadline);

// A port's drain: drops what the instrument sends for `seconds`, then until the line has been
// quiet for 0.3 s, giving up 3 s later. `dropSome` drops the bytes there are, waiting at most one
// slice for them, and returns how many it dropped, or -1 when the line is gone.
void drainUntilQuiet(double seconds, const std::function<long()>& dropSome);

// Called by lines while they wait for the instrument: draws the progress display and tells
// whether to go on waiting (false once Ctrl-C was pressed).
bool waitTick();

// Binds `line` to the callbacks record handed to TQ_StartupComm; one line per process.
SerialCallbacks* attachLine(Line& line);
// The first fault since the last clearLineFault(), if any.
const LineFault& lineFault();
void clearLineFault();

}  // namespace cli
