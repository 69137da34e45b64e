// SerialCallbacks over a POSIX serial device (a real port, or the pseudo-terminal of tqsense-sim).
#pragma once

#include <string>

#include "api/tqsense.h"

namespace tool {

// Opens `path` raw at 115200 baud and returns callbacks that use it; the port stays open for the
// life of the process. Throws std::runtime_error when the port cannot be opened.
SerialCallbacks* openSerialPort(const std::string& path);

}  // namespace tool
