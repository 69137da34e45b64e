// The text forms of display changes, shared by tqsense-sim's command line and its control
// socket. Numbers may be separated by commas or spaces ("1,2,3" or "1 2 3").
#pragma once

#include <string>

#include "tqsim/simulator.h"

namespace tqsim {

// Each returns false, changing nothing, when the text is not of its form.
// "X Y Z": the display's time-averaged X, Y, Z in cd/m^2 (each 0 to kMaxLuminance, Y above 0).
// The display then has no model: its light is given directly.
constexpr double kMaxLuminance = 100000.0;
bool parseXyz(const std::string& text, Display& display);
// "R G B", "R G B WINDOW BACKGROUND" or "R G B WINDOW BACKGROUND X Y": levels 0 to 255, the
// window's share of the screen in percent (above 0 to 100, default 100), the grey level around
// it (0 to 255, default 0) and where it sits (Patch::at, 0 to 1 each, default centred).
bool parsePatch(const std::string& text, Patch& patch);
// "HZ" (10 to 1000): an impulse display refreshed at HZ; "steady": steady light.
bool parseRefresh(const std::string& text, Display& display);
// "HZ DUTY": a steady panel whose backlight is on for the fraction DUTY (above 0, at most 1) of
// each cycle at HZ (50 to 100000).
bool parsePwm(const std::string& text, Display& display);
// "PERCENT MINUTES": warm-up drift (PERCENT from -50 to 50, MINUTES above 0).
bool parseDrift(const std::string& text, Display& display);

// One command of the control socket, carried out on `sim`: xyz X Y Z, refresh HZ|steady,
// preset NAME, pwm HZ DUTY, noise on|off, display MODEL, rgb R G B [WINDOW BACKGROUND [X Y]]
// (tqsense-sim takes its faults itself). Returns "ok" or a line that starts with "error: ".
std::string runControlCommand(Simulator& sim, const std::string& line);

}  // namespace tqsim
