// The chromaticity plot of a run as SVG: the CIE 1931 x,y diagram or the CIE 1976 u',v' one, with
// the spectral locus and the purple line, the Planckian locus with colour temperatures, the
// primaries of sRGB (Rec. 709), Display P3 or Rec. 2020, the target white, the reference and
// every reading, the last one marked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command_line/spot_settings.h"
#include "readings/colour_names.h"

namespace cli {

struct PlotContent {
  bool uv = false;
  std::optional<Target> target;
  std::vector<Chromaticity> readings;  // x, y of each reading, in order
  std::optional<Chromaticity> reference;
  std::vector<std::string> gamuts = {"srgb"};  // of plotGamutNames()
};

std::string plotSvg(const PlotContent& content);
// Replaces `path` with the plot as a whole (replaceFile); throws Failure.
void writePlot(const std::string& path, const PlotContent& content);

}  // namespace cli
