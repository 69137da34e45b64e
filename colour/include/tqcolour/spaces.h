// The RGB colour spaces a display is verified against: their primaries, white and own tone
// curve, each as its standard publishes them.
#pragma once

#include <string>
#include <vector>

#include "tqcolour/cie1931.h"
#include "tqcolour/eotf.h"

namespace tqcolour {

struct RgbSpace {
  std::string name;  // as the command line takes it: srgb, rec709, ...
  std::string title;
  Chromaticity red, green, blue, white;
  Eotf eotf;           // the space's own tone curve
  std::string source;  // the document its numbers come from
};

const std::vector<RgbSpace>& rgbSpaces();
// nullptr for a name not in rgbSpaces().
const RgbSpace* findSpace(const std::string& name);

// The whites as the standards above state them (four decimals).
constexpr Chromaticity kD65Standard{0.3127, 0.3290};
constexpr Chromaticity kDciWhite{0.314, 0.351};

}  // namespace tqcolour
