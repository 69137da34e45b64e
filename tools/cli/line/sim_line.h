// The simulated instrument in this process as the tool's line. In real time the wait for a reply
// is done here, in slices, so that Ctrl-C and the progress display work as on a serial port.
#pragma once

#include <memory>

#include "line/line.h"
#include "tqsim/simulator.h"

namespace cli {

std::unique_ptr<Line> simulatorLine(tqsim::Simulator& simulator);

}  // namespace cli
