// The driver link, TQ_Startup: the kernel driver on Windows, the instrument on USB on Linux. What
// the tool sets up before start-up, and what a system code of a failed start-up tells the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command_line/options.h"
#include "output/report.h"

namespace cli {

// On Linux, hands the IDs of --usb to the library (as TQSENSE_USB); nothing on Windows.
void prepareDriverLink(const LinkChoice& link);

// The link, as the JSON document's "link" says it: its kind, and on USB the IDs.
Json driverLinkFact(const LinkChoice& link);

struct LinkRefusal {
  std::string why;  // what is wrong and what to do, before the system's own words
  int exitCode;
};
// Why a start-up over the driver link failed with this system code, when the code says that the
// link cannot be used (no device, no permission, busy); nullopt for the other codes.
std::optional<LinkRefusal> driverLinkRefusal(uint32_t systemCode);

}  // namespace cli
