// Builds made without Little CMS: no chromaticity, colour temperature or CIELAB.
// The options that need them are refused (see colourAvailable()).
#include "colour.h"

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

}  // namespace cli
