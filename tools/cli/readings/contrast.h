// The contrast ratio of a white and a black patch, with the uncertainty its pulse counts and
// the spread of its readings allow.
#pragma once

#include <optional>
#include <string>

namespace cli {

// One patch: the mean Y of its readings, and that mean's standard uncertainty.
struct PatchLevel {
  double y = 0.0;
  double sigma = 0.0;
};

struct Contrast {
  double ratio = 0.0;                 // white / black; for a lower bound, the bound
  std::optional<double> uncertainty;  // of the ratio; none for a lower bound
  bool lowerBound = false;            // black is below what the readings resolve
  std::string text;                   // "1230" or "at least 5000": to the digits it allows
};

// The uncertainty of a patch's mean Y: shot noise of the pulses counted over its readings (the
// brightest channel's rate from a short reading times the time measured), in cd/m^2 per pulse
// as the white gives it, and no less than the standard error of its readings' spread.
double levelSigma(double whiteY, double whiteRateHz, double rateHz, double seconds,
                  const std::optional<double>& spreadError);

// Throws Failure when black is not darker than white. A black within two of its standard
// uncertainties of 0 is below what the readings resolve: the ratio is then a lower bound.
Contrast contrastOf(const PatchLevel& white, const PatchLevel& black);

}  // namespace cli
