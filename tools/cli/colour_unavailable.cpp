// Builds made without Little CMS: no chromaticity, colour temperature, CIELAB or CCMX files.
// The options that need them are refused (see colourAvailable()).
#include "colour.h"
#include "numbers.h"

namespace cli {

bool colourAvailable() {
  return false;
}

ColourValues colourValues(const Xyz&, const std::optional<Xyz>&) {
  return {};
}

std::optional<double> deltaE2000(const Xyz&, const Xyz&, const std::optional<Xyz>&) {
  return std::nullopt;
}

Ccmx loadCcmx(const std::string&) {
  throw UsageError("--ccmx needs Little CMS, which this build was made without");
}

}  // namespace cli
