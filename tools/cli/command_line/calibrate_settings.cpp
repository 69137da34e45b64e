/*
 * Turns a transfer function into luminance for a given signal, black and white, and loads
 * calibration curves, reporting text that cannot be parsed as a usage error with the option and
 * path.
 */
#include "command_line/calibrate_settings.h"

#include <stdexcept>

#include "command_line/numbers.h"
#include "input/input_file.h"
#include "output/printable.h"

namespace cli {
namespace {

constexpr size_t kMostCurvesBytes = 4 << 20;

}  // namespace

tqcolour::ToneResponse toneOf(const tqcolour::Eotf& eotf) {
  if (eotf.kind == tqcolour::Eotf::kBt1886) {
    return [eotf](double v, double black, double white) {
      return tqcolour::eotfLuminance(eotf, v, white, black);
    };
  }
  // The curve is evaluated between 0 and 1, then stretched over the black: 0.5 with black 0.1 and
  // white 100.1 gives 50.1.
  return [eotf](double v, double black, double white) {
    return black + (white - black) * tqcolour::eotfLuminance(eotf, v, 1.0, 0.0);
  };
}

CurvesFile readCurvesFile(const std::string& path, const std::string& option) {
  CurvesFile file{path, readInputFile(path, kMostCurvesBytes, "file of calibration curves"), {}};
  try {
    file.curves = tqcolour::curvesFromText(file.text);
  } catch (const std::invalid_argument& e) {
    throw UsageError(option + " " + printable(path) + ": " + e.what());
  }
  return file;
}

tqcolour::Curves loadCurvesFile(const std::string& path, const std::string& option) {
  return readCurvesFile(path, option).curves;
}

}  // namespace cli
