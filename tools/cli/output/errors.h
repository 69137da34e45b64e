// The library's codes and the system's as sentences with their names and numbers.
#pragma once

#include <cstdint>
#include <string>

#include "tqsense/tqsense.h"

namespace cli {

// "the instrument did not answer in time (ERR_TIMEOUT, 0x10006)".
std::string describeLibraryCode(uint32_t code);

// The system's own text for an errno value (POSIX) or a GetLastError code (Windows), with the
// number: "Input/output error (errno 5)".
std::string describeSystemCode(uint32_t code);

// A library code by its name ("ERR_TIMEOUT"); empty when the code is unknown.
std::string libraryCodeName(uint32_t code);

// The system's own text for a code, without the number, and the code's symbolic name where the
// system has one ("EIO"; empty on Windows).
std::string systemCodeText(uint32_t code);
std::string systemCodeName(uint32_t code);

// The code of a failed call: a library code, or the system's or a serial callback's own.
struct ErrorCode {
  uint32_t value = 0;
  bool system = false;
};

// Warnings: the call ran and wrote its outputs.
inline bool isWarningCode(uint32_t code) {
  return code >= TQ_FIRST_WARNING;
}

}  // namespace cli
