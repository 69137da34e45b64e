// The library's codes and the system's as sentences with their names and numbers.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

// "the instrument did not answer in time (ERR_TIMEOUT, 0x10006)".
std::string describeLibraryCode(uint32_t code);

// The system's own text for an errno value (POSIX) or a GetLastError code (Windows), with the
// number: "Input/output error (errno 5)".
std::string describeSystemCode(uint32_t code);

// Codes from 0x20000 up are warnings: the call ran and wrote its outputs.
inline bool isWarningCode(uint32_t code) {
  return code >= 0x20000;
}

}  // namespace cli
