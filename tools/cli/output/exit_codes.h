// The tool's exit statuses; the README lists them for users.
#pragma once

namespace cli {

enum ExitCode {
  kExitOk = 0,              // every step done; warnings such as steady light included
  kExitFailed = 1,          // the instrument or the library failed a call
  kExitUsage = 2,           // the command line or a file it names cannot be used; nothing was sent
  kExitNoLink = 3,          // the port or driver cannot be used: not a serial port, busy, no device
  kExitMemory = 4,          // calibration memory is not as intended after a write or restore
  kExitOutOfTolerance = 5,  // measured, but beyond --tolerance or the uniformity criteria
};
// A run stopped by signal N exits with 128 + N (130 after Ctrl-C): see interrupt.h.

}  // namespace cli
