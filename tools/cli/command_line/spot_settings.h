// What a spot reading is compared with and where it goes: a reference colour, a target white
// and a tolerance, a log file and a plot; and the chromaticity forms of --white.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "readings/colour_names.h"

namespace cli {

struct Target {
  std::string name;  // "D65", "6500 K", "x 0.3127 y 0.3290"
  Chromaticity xy;
};

struct SpotSettings {
  bool watch = false;               // --watch: read until Ctrl-C
  std::optional<Xyz> reference;     // --reference
  std::string referenceSource;      // X,Y,Z as given, or the file
  std::optional<Target> target;     // --target
  bool planckianLocus = false;      // --locus planckian: a CCT target is a black body
  std::optional<double> tolerance;  // --tolerance: dE2000 to the reference and the target
  std::string log;                  // --log FILE
  std::string plot;                 // --plot FILE.svg
  bool plotUv = false;              // --plot-space uv
  std::vector<std::string> plotGamuts = {"srgb"};  // --plot-gamut
};

// The primaries --plot-gamut draws: srgb, p3, rec2020.
const std::vector<std::string>& plotGamutNames();

// --target D65|D50|x,y|CCT_K. A colour temperature is CIE daylight (4000 to 25000 K), the white
// displays are set to, or with `planckianLocus` a black body (1000 to 25000 K).
Target parseTarget(const std::string& text, bool planckianLocus);
// --reference X,Y,Z, or a file with a reading saved by the tool: its JSON document (the last
// reading), a log (the last line) or one reading.
Xyz loadReference(const std::string& text);
// --white X,Y,Z or D50|D65|x,y@Y (a chromaticity at Y cd/m^2): the display's white with its
// luminance. A chromaticity alone is refused: L*a*b* needs the white's luminance, and a first
// reading's (a red primary's, say) is no white's.
Xyz displayWhite(const std::string& text);

}  // namespace cli
