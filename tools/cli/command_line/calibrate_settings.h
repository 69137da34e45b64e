// The settings of calibrate and profile: the target the curves aim at, the goal and the passes,
// the curves a profile is measured through and the files written, each checked before the
// instrument is started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tqcolour/calibration_curves.h"
#include "tqcolour/eotf.h"

namespace cli {

struct CalibrateSettings {
  std::string whiteName = "D65";
  tqcolour::Chromaticity white{0.3127, 0.3290};
  tqcolour::Eotf eotf = tqcolour::Eotf::power(2.2);
  std::optional<double> luminance;  // cd/m^2; none: the most the display gives (native)
  std::optional<double> black;      // cd/m^2; none: the display's own
  std::string out;                  // the curves file
  double goal = 0.5;                // the greyscale's average dE2000 to stop at
  uint32_t passes = 4;              // measurements through the curves at most
  uint32_t steps = 33;              // greys of each pass
  bool adjust = false;              // --adjust: white and its distance, until Ctrl-C
  double windowPercent = 10.0;
  int background = 0;
};

struct ProfileSettings {
  std::string out;                         // the ICC file
  std::string curvesFile;                  // --curves: measured through them, kept in vcgt
  std::optional<tqcolour::Curves> curves;  // read before start-up
  bool v4 = false;
  std::string cube;  // --cube FILE
  int cubeSize = 33;
  bool cubeSrgb = false;  // sRGB; else Rec. 709 with BT.1886
  std::string description, copyright, model;
  uint32_t steps = 33;
  double windowPercent = 10.0;
  int background = 0;
};

// The target's luminance at signal v for the plan's black and white: the curve over the black
// (BT.1886 has its own way with it).
tqcolour::ToneResponse toneOf(const tqcolour::Eotf& eotf);

// A file of calibration curves, read whole and checked; UsageError naming the file and line.
tqcolour::Curves loadCurvesFile(const std::string& path, const std::string& option);

// The same with the file's name and its text as read, for a run file to keep.
struct CurvesFile {
  std::string name, text;
  tqcolour::Curves curves;
};
CurvesFile readCurvesFile(const std::string& path, const std::string& option);

}  // namespace cli
