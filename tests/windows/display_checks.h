// Checks of what the DLL measured against the simulated display behind it, for the groups that
// reach the simulator (serial callbacks or the test driver).
#pragma once

#include "library.h"
#include "tqsim/simulator.h"

namespace wintest {

// Within a fraction of the largest of the three values, so that a near-zero component of a
// saturated colour is held to the same absolute accuracy as the others.
void checkNear(const char* what, double actual, double expected, double scale, double relative);

// Measures the refresh rate: the preset's own on modulated light, the default 60 Hz with the
// warning on steady light.
void checkRefreshRate(const Library& l, const tqsim::Display& display);

// X, Y, Z over 100 frame periods within 0.5 % of the display's.
void checkMeasuresPreset(const Library& l, const tqsim::Display& display);

}  // namespace wintest
