// The text forms of display changes, and the control socket's commands.
#include "tqsim/control.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tqcolour/calibration_curves.h"

namespace tqsim {
namespace {

// Numbers separated by commas or blanks; false unless there are exactly `count` of them.
bool parseNumbers(const std::string& text, size_t count, std::vector<double>& out) {
  // Commas become blanks, so "1,2,3" and "1 2 3" read alike. Empty fields vanish: "1,,2" counts as
  // two numbers.
  std::string spaced = text;
  for (char& c : spaced) {
    if (c == ',') c = ' ';
  }
  std::istringstream words(spaced);
  std::string word;
  out.clear();
  while (words >> word) {
    char* end = nullptr;
    // strtod reports overflow through errno but does not clear it on success, so a stale value
    // would reject good input. The test below turns away "12abc" (end stops early), "1e999" (out
    // of range) and "nan" or "inf" (not finite).
    errno = 0;
    double v = std::strtod(word.c_str(), &end);
    if (errno != 0 || end == word.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    out.push_back(v);
  }
  return out.size() == count;
}

// A file of calibration curves (a regular file of a sane size), or an error line saying why not.
std::string loadCurves(const std::string& path, std::array<std::vector<double>, 3>& curves) {
  constexpr off_t kMostBytes = 4 << 20;
  struct stat st {};
  // The type and size are checked before opening, so a directory, a pipe or a huge file is refused
  // without being read.
  if (stat(path.c_str(), &st) != 0) return "error: cannot read '" + path + "'";
  if (!S_ISREG(st.st_mode) || st.st_size > kMostBytes) {
    return "error: '" + path +
           "' is not a file of calibration curves (a regular file of 4 MiB at most)";
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A failed open shows here. An empty file sets the fail bit on the string stream instead, so it
  // goes on to the parser.
  if (!in) return "error: cannot read '" + path + "'";
  try {
    curves = tqcolour::curvesFromText(text.str()).channel;
  } catch (const std::invalid_argument& e) {
    return "error: '" + path + "': " + e.what();
  }
  return "";
}

}  // namespace

// Y must be above 0, while X and Z may be 0. The display is changed only after all checks pass.
// Its RGB model is then dropped, because the colour now comes straight from these numbers.
bool parseXyz(const std::string& text, Display& display) {
  std::vector<double> v;
  if (!parseNumbers(text, 3, v) || v[1] <= 0) return false;
  for (double value : v) {
    if (value < 0 || value > kMaxLuminance) return false;
  }
  display.xyz = {v[0], v[1], v[2]};
  display.model.reset();
  return true;
}

// The longest form is tried first, and each try clears v, so v ends up holding the form that
// matched. For "255 255 255 10 0" the 7-number try fails and the 5-number one matches: a 10 %
// window on background 0, with the position left at its default.
bool parsePatch(const std::string& text, Patch& patch) {
  std::vector<double> v;
  bool placed = parseNumbers(text, 7, v);
  bool windowed = placed || parseNumbers(text, 5, v);
  if (!windowed && !parseNumbers(text, 3, v)) return false;
  Patch shown;
  shown.rgb = {v[0], v[1], v[2]};
  if (windowed) {
    shown.windowPercent = v[3];
    shown.background = v[4];
  }
  if (placed) shown.at = {v[5], v[6]};
  auto isLevel = [](double level) { return level >= 0.0 && level <= 255.0; };
  auto isFraction = [](double f) { return f >= 0.0 && f <= 1.0; };
  // The checks run on the finished patch, defaults included, and the caller's patch is replaced
  // only when all of them pass.
  if (!isLevel(v[0]) || !isLevel(v[1]) || !isLevel(v[2]) || !isLevel(shown.background) ||
      shown.windowPercent <= 0.0 || shown.windowPercent > 100.0 || !isFraction(shown.at[0]) ||
      !isFraction(shown.at[1])) {
    return false;
  }
  patch = shown;
  return true;
}

bool parseRefresh(const std::string& text, Display& display) {
  if (text == "steady") {
    display.waveform = Waveform::kSteady;
    return true;
  }
  std::vector<double> v;
  if (!parseNumbers(text, 1, v) || v[0] < 10.0 || v[0] > 1000.0) return false;
  display.waveform = Waveform::kModulated;
  display.refreshHz = v[0];
  // A steady preset carries a decay of 0, and kindOf() in display.cpp treats a modulated display
  // without a positive decay as steady. A decay that is already positive is kept.
  if (display.decayMicros <= 0.0) display.decayMicros = 1500.0;
  return true;
}

// A duty of exactly 1 is accepted; the light is then continuous and kindOf() treats it as steady.
bool parsePwm(const std::string& text, Display& display) {
  std::vector<double> v;
  if (!parseNumbers(text, 2, v) || v[0] < 50.0 || v[0] > 100000.0 || v[1] <= 0.0 || v[1] > 1.0) {
    return false;
  }
  display.waveform = Waveform::kPwm;
  display.pwmHz = v[0];
  display.pwmDuty = v[1];
  return true;
}

// A negative percentage makes the display dim as it warms up. The limit of 50 either way keeps the
// drift factor between 0.5 and 1.5.
bool parseDrift(const std::string& text, Display& display) {
  std::vector<double> v;
  if (!parseNumbers(text, 2, v) || std::fabs(v[0]) > 50.0 || v[1] <= 0.0) return false;
  display.driftPercent = v[0];
  display.driftMinutes = v[1];
  return true;
}

// The branches that edit the display work on a copy, handed over at the end, so a rejected command
// leaves the simulator as it was.
std::string runControlCommand(Simulator& sim, const std::string& line) {
  std::istringstream words(line);
  std::string verb, rest;
  words >> verb;
  std::getline(words >> std::ws, rest);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) {
    rest.pop_back();
  }
  Display display = sim.display();
  if (verb == "xyz") {
    if (!parseXyz(rest, display))
      return "error: not xyz X Y Z in cd/m^2 (0 to 100000, Y above 0): '" + rest + "'";
  } else if (verb == "refresh") {
    if (!parseRefresh(rest, display))
      return "error: not refresh HZ (10 to 1000) or steady: '" + rest + "'";
  } else if (verb == "pwm") {
    if (!parsePwm(rest, display))
      return "error: not pwm HZ (50 to 100000) DUTY (above 0 to 1): '" + rest + "'";
  } else if (verb == "preset") {
    const Display* preset = findPreset(rest);
    if (preset == nullptr) return "error: no preset '" + rest + "'";
    display = *preset;
  } else if (verb == "display") {
    const Display* model = findDisplayModel(rest);
    if (model == nullptr) return "error: no display model '" + rest + "'";
    // Choosing another model keeps the patch on show; the model's own patch would otherwise
    // replace it.
    Patch shown = display.patch;
    display = *model;
    display.patch = shown;
  } else if (verb == "rgb") {
    Patch patch;
    if (!parsePatch(rest, patch)) {
      return "error: not rgb R G B (0 to 255) [WINDOW (percent, above 0 to 100) BACKGROUND "
             "(0 to 255) [X Y (0 to 1)]]: '" +
             rest + "'";
    }
    if (!sim.showPatch(patch))
      return "error: this display shows no RGB (choose one: display MODEL)";
    // Returning here matters: falling through to setDisplay() would put back the copy taken before
    // the patch was shown.
    return "ok";
  } else if (verb == "vcgt") {
    // The three curves stay empty for "off", and loadCurves() fills them for a file.
    std::array<std::vector<double>, 3> curves{};
    if (rest.empty()) return "error: not vcgt FILE|off";
    if (rest != "off") {
      std::string error = loadCurves(rest, curves);
      if (!error.empty()) return error;
    }
    if (!sim.setVideoCurves(curves))
      return "error: this display shows no RGB (choose one: display MODEL)";
    return "ok";
  } else if (verb == "noise") {
    if (rest != "on" && rest != "off") return "error: not noise on|off: '" + rest + "'";
    sim.setNoise(rest == "on");
    return "ok";
  } else {
    return "error: unknown command '" + verb +
           "' (xyz, refresh, preset, pwm, noise, display, rgb, vcgt)";
  }
  sim.setDisplay(display);
  return "ok";
}

}  // namespace tqsim
