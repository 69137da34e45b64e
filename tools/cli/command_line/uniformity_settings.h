// The settings of uniformity: the grid, the level lit, the files; checked before the instrument
// is started.
#pragma once

#include <string>

namespace cli {

struct UniformitySettings {
  int grid = 3;         // cells a side: 3 or 5
  int level = 255;      // the grey level of the lit cell (R = G = B), 0 to 255
  int background = 0;   // the grey around it
  std::string run;      // the run file to write
  bool resume = false;  // --resume: `run` exists and is continued
  std::string html;     // --html FILE
  std::string pdf;      // --pdf FILE
};

// --grid: 3x3 or 5x5 (3 or 5 cells a side); UsageError for anything else.
int parseGrid(const std::string& text);

}  // namespace cli
