// The simplest serial line a C host would write for the library: a raw terminal device at
// 115200 baud, one poll() per byte for the time-out. For timing the library over a real
// pseudo-terminal; tqsense-cli has the careful one.
#pragma once

#include <string>

#include "tqsense/tqsense.h"

// nullptr when the device cannot be opened and set raw. One line per process: opening another
// closes the one before.
SerialCallbacks* openTtyLine(const std::string& path);
