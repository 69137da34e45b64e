// The USB devices that may be the instrument: a vendor-specific interface with an IN endpoint
// (bulk or interrupt) of 8-byte packets, as the instrument's reply packets come.
#pragma once

#include <libudev.h>

#include "output/report.h"

namespace cli {

// One JSON object per candidate, with its IDs as --usb and TQSENSE_USB take them.
Json usbCandidates(udev* context);

}  // namespace cli
