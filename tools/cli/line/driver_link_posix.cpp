// The driver link on Linux: the instrument on USB, through libusb, with the IDs of TQSENSE_USB.
#include <cerrno>
#include <cstdlib>

#include "line/driver_link.h"
#include "output/exit_codes.h"
#include "output/printable.h"

namespace cli {

void prepareDriverLink(const LinkChoice& link) {
  // The final 1 makes setenv replace a value already in the environment, so --usb wins over the
  // user's own TQSENSE_USB. Without IDs on the command line the variable stays as the user set it.
  if (link.usb && !link.usbIds.empty()) setenv("TQSENSE_USB", link.usbIds.c_str(), 1);
}

Json driverLinkFact(const LinkChoice& link) {
  if (!link.usb) return Json{{"kind", "driver"}};
  const char* setting = std::getenv("TQSENSE_USB");
  // The same precedence as in prepareDriverLink(): the IDs of --usb, then the variable, then an
  // empty string. The null check is needed because a std::string must not be built from a null
  // pointer.
  std::string ids = !link.usbIds.empty() ? link.usbIds : setting != nullptr ? setting : "";
  return Json{{"kind", "usb"}, {"ids", printable(ids)}};
}

std::optional<LinkRefusal> driverLinkRefusal(uint32_t systemCode) {
  switch (systemCode) {
    case ENOENT:
      // prepareDriverLink() has stored the IDs of --usb in the variable by now, so an unset
      // variable means that neither way of naming the instrument was used.
      return LinkRefusal{std::getenv("TQSENSE_USB") == nullptr
                             ? "no instrument on USB named: give --usb VID:PID or set "
                               "TQSENSE_USB=VID:PID (tqsense-cli ports lists candidates; or "
                               "try --sim or --port)"
                             : "no instrument on USB with the IDs of TQSENSE_USB, or no libusb "
                               "(libusb-1.0-0): is it plugged in? (tqsense-cli ports lists "
                               "candidates)",
                         kExitNoLink};
    case EINVAL:
      return LinkRefusal{"TQSENSE_USB is not VID:PID or VID:PID,secondary=VID:PID in hex",
                         kExitUsage};
    case EACCES:
      return LinkRefusal{
          "no permission to open the instrument's USB device: install a udev rule "
          "for its IDs (README, Linux) and plug it in again",
          kExitNoLink};
    case EBUSY:
      return LinkRefusal{"another program holds the instrument's USB interface", kExitNoLink};
    case ENODEV:
      return LinkRefusal{"the instrument was unplugged during start-up", kExitNoLink};
    default:
      // Other codes give no refusal, and Instrument::start() then words the failure through
      // outcomeOf().
      return std::nullopt;
  }
}

}  // namespace cli
