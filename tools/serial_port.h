// SerialCallbacks over a serial port: a POSIX tty (for example the pseudo-terminal of tqsense-sim)
// or a Windows COM port.
#pragma once

#include <string>

#include "tqsense/tqsense.h"

namespace tool {

// Opens `path` raw at 115200 baud and returns callbacks that use it; the port stays open for the
// life of the process. Throws std::runtime_error when the port cannot be opened.
SerialCallbacks* openSerialPort(const std::string& path);

}  // namespace tool
