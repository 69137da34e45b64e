// The driver link on Windows: the kernel driver's device objects.
#include "line/driver_link.h"

#include "output/exit_codes.h"

namespace cli {

void prepareDriverLink(const LinkChoice&) {}

Json driverLinkFact(const LinkChoice&) {
  return Json{{"kind", "driver"}};
}

std::optional<LinkRefusal> driverLinkRefusal(uint32_t systemCode) {
  if (systemCode != 2) return std::nullopt;  // ERROR_FILE_NOT_FOUND: no device object
  return LinkRefusal{"no device object: is the driver installed? (try --sim or --port)",
                     kExitNoLink};
}

}  // namespace cli
