// Serial ports: a POSIX terminal device (for example the pseudo-terminal of tqsense-sim) or a
// Windows COM port, opened for this process alone and set to 115200 baud, 8N1, raw, with no flow
// control.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "line/line.h"

namespace cli {

// The port cannot be used: not a serial port, busy, or refused by the system. Nothing was
// written to it.
struct PortError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::unique_ptr<Line> openSerialPort(const std::string& path);

// The other processes that have the port open, locked or not: "cat (pid 812), ModemManager (pid
// 90)"; empty when none is found (or on Windows).
std::string portUsers(const std::string& path);

}  // namespace cli
