// Calibration curves: three 1D tables that a display's red, green and blue pass through before
// it shows them, made so that its greys hit a target white and tone response. The display is
// described by what was measured of it: its black, its three primaries at full drive and a ramp
// of greys; each channel's response is taken from the greys, as the primaries split them.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tqcolour/cie1931.h"
#include "tqcolour/colour.h"

namespace tqcolour {

constexpr int kCurveEntries = 1024;

// Each channel's table: kCurveEntries values from 0 to 1, for inputs 0, 1/1023, ..., 1.
struct Curves {
  std::array<std::vector<double>, 3> channel;
};

// The identity: what a display shows without calibration.
Curves identityCurves();
// A table at v (0 to 1), interpolated linearly between its entries.
double applyCurve(const std::vector<double>& table, double v);
// An 8-bit value through a table, as the pattern window shows it.
int applyCurve8(const std::vector<double>& table, int value);

// The curves as text, the file `calibrate --out` writes and the pattern window and the simulator
// take: a first line "tqsense calibration curves", then one line per entry with the input and
// the three outputs, each from 0 to 1.
std::string curvesText(const Curves& curves);
// The curves of such a text; std::invalid_argument naming the line when it is not one (2 to
// 65,536 rising inputs from 0 to 1, outputs from 0 to 1).
Curves curvesFromText(const std::string& text);

// A grey shown at `drive` (0 to 1, the same on all three channels) and what it measured.
struct GreyStep {
  double drive = 0.0;
  Xyz xyz;
};

// What was measured of a display: X, Y, Z in cd/m^2.
struct DisplayResponse {
  Xyz black;
  std::array<Xyz, 3> primaries;  // red, green and blue at full drive
  std::vector<GreyStep> greys;   // in rising drive, from 0 to 1
};

// The target's luminance at a signal v (0 to 1), given the black and white luminances aimed at.
using ToneResponse = std::function<double(double v, double black, double white)>;

struct CalibrationTarget {
  Chromaticity white;
  std::optional<double> whiteLuminance;  // cd/m^2; none: the most the display gives at that white
  std::optional<double> blackLuminance;  // cd/m^2; none: the display's own black
  ToneResponse tone;
};

// The curves and what they aim at: the target as far as the display can reach it.
struct CalibrationPlan {
  Curves curves;
  Xyz white;                       // the white aimed at, in cd/m^2
  double blackLuminance = 0.0;     // the black aimed at
  std::vector<std::string> notes;  // each target the display cannot reach, and what is aimed at
};

// The first curves, from the display's own response.
CalibrationPlan planCurves(const DisplayResponse& display, const CalibrationTarget& target);

// X, Y, Z that a grey at signal v should measure under the plan.
Xyz targetGrey(const CalibrationPlan& plan, const DisplayResponse& display,
               const CalibrationTarget& target, double v);

// The plan's curves corrected by greys measured through them (`drive` is the signal before the
// curves): each channel's table moves by the part of the error that channel carries.
Curves refineCurves(const CalibrationPlan& plan, const DisplayResponse& display,
                    const CalibrationTarget& target, const std::vector<GreyStep>& measured);

}  // namespace tqcolour
