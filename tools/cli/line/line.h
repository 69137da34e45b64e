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
    kTrace,        // the --trace file could not be written: the request was not sent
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
};

// Deadlines of the lines' waits, on the steady clock.
using Clock = std::chrono::steady_clock;
Clock::time_point after(double seconds);
double secondsUntil(Clock::time_point deadline);

// Called by lines while they wait for the instrument: draws the progress display and tells
// whether to go on waiting (false once Ctrl-C was pressed).
bool waitTick();

// Binds `line` to the callbacks record handed to TQ_StartupComm; one line per process.
// `portName` names it in messages; empty for the simulator in this process, whose line never
// keeps a late reply.
SerialCallbacks* attachLine(Line& line, const std::string& portName = "");

// How a line was brought into step: a probe (a read of one byte of calibration memory, a length
// that no other request asks for) is sent, and every reply frame before its answer is dropped as
// the late reply of an earlier request.
struct Settled {
  // kStopped: bytes came, then `firstByteSeconds` of silence (a reply cut off mid-frame).
  enum Kind { kInStep, kSilent, kTooLong, kStopped, kFault };
  Kind kind = kInStep;
  LineFault fault;       // kFault: what the line did
  double seconds = 0.0;  // kSilent, kTooLong, kStopped: how long the tool waited
  size_t bytes = 0;      // kStopped, kTooLong: the bytes that came without the answer
  int staleFrames = 0;   // frames dropped before the probe's answer
};
// Waits at most `firstByteSeconds` for the first byte, as long after each byte for the next, and
// `boundSeconds` in all; `slow`, when given, is called once when a second has passed without the
// answer.
Settled settleLine(Line& line, double firstByteSeconds, double boundSeconds,
                   const std::function<void()>& slow = {});
// "nothing answered on /dev/ttyUSB0 within 5 s: check ...", for a line that did not settle.
std::string describeSettled(const Settled& settled, const std::string& portName);

// The longest a request can keep the instrument busy: the longest measurement (16.777215 s)
// with its windows, and a margin. A late reply never comes later than this.
constexpr double kLongestRequestSeconds = 18.0;
// The library's own time-out for a request that measures nothing.
constexpr double kReplySeconds = 5.0;

// Whether an EEPROM write frame went out since the last clearLineFault(): a failed write call
// whose frame never left changed nothing.
bool writeFrameSent();

// Writes every frame sent and received, with time stamps, as hex to `path` (--trace), a file
// replaced as a whole (output_file.h). Throws std::runtime_error when it cannot be made.
void traceTo(const std::string& path);
// Why the trace stopped, when a write to it failed: the sentence of a failed output; else empty.
std::string traceFailure();
// The first fault since the last clearLineFault(), if any.
const LineFault& lineFault();
void clearLineFault();

}  // namespace cli
