#include "readings/contrast.h"

#include <algorithm>
#include <cmath>

#include "command_line/numbers.h"
#include "line/instrument.h"
#include "output/exit_codes.h"

namespace cli {
namespace {

constexpr double kResolvedSigmas = 2.0;

// `value` to the decimal place of the first significant digit of `step`.
std::string toDigits(double value, double step) {
  int place = static_cast<int>(std::floor(std::log10(step)));
  double unit = std::pow(10.0, place);
  double rounded = std::round(value / unit) * unit;
  return place >= 0 ? formatted("%.0f", rounded) : formatted("%.*f", -place, rounded);
}

// A lower bound rounded down to two significant digits, so that it stays a bound.
std::string boundText(double bound) {
  int place = static_cast<int>(std::floor(std::log10(bound))) - 1;
  double unit = std::pow(10.0, place);
  double down = std::floor(bound / unit) * unit;
  return "at least " + (place >= 0 ? formatted("%.0f", down) : formatted("%.*f", -place, down));
}

}  // namespace

double levelSigma(double whiteY, double whiteRateHz, double rateHz, double seconds,
                  const std::optional<double>& spreadError) {
  double perPulseSecond = whiteRateHz > 0.0 ? whiteY / whiteRateHz : 0.0;  // cd/m^2 per Hz
  double pulses = std::max(rateHz * seconds, 1.0);  // no pulse at all still counts as one
  double shot = perPulseSecond * std::sqrt(pulses) / seconds;
  return std::max(shot, spreadError.value_or(0.0));
}

Contrast contrastOf(const PatchLevel& white, const PatchLevel& black) {
  if (black.y >= white.y) {
    throw Failure(formatted("black (Y %.6g cd/m^2) is not darker than white (Y %.6g cd/m^2): "
                            "were the patches swapped? No contrast ratio",
                            black.y, white.y),
                  kExitFailed);
  }
  Contrast c;
  if (black.y < kResolvedSigmas * black.sigma) {
    c.lowerBound = true;
    c.ratio = white.y / (std::max(black.y, 0.0) + kResolvedSigmas * black.sigma);
    c.text = boundText(c.ratio);
    return c;
  }
  c.ratio = white.y / black.y;
  double relative = std::hypot(white.sigma / white.y, black.sigma / black.y);
  c.uncertainty = c.ratio * relative;
  c.text = *c.uncertainty > 0.0 ? toDigits(c.ratio, *c.uncertainty) : formatted("%.6g", c.ratio);
  return c;
}

}  // namespace cli
