// The analysis of a verification: what each patch should measure on the target, how far the
// measured colour is from it, and the figures of a set of patches.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "tqcolour/cie1931.h"
#include "tqcolour/colour.h"
#include "tqcolour/eotf.h"

namespace tqcolour {

// What a display is verified against, and the measured white it is seen under.
struct Target {
  Matrix3 rgbToXyz{};  // linear R, G, B (white 1, 1, 1) to X, Y, Z with the white's Y at 1
  Chromaticity white;  // the target white
  Eotf eotf;
  double luminance = 100.0;  // the target white's Y in cd/m^2 (PQ: the Lab white only)
  double black = 0.0;        // cd/m^2: BT.1886's black
  // Absolute colours against the target white, instead of white-relative ones: the target's
  // colours adapted (Bradford) to the measured white's chromaticity, as the eye adapts.
  bool absolute = false;
  Xyz measuredWhite;
  // Instead of the matrix and the tone curve: the target's own X, Y, Z of each R, G, B the run
  // shows, at the target white with its Y at 1 (a display profile's predictions). rgbToXyz then
  // serves the RGB balance only.
  std::map<std::array<int, 3>, Xyz> given;
};

// The target's own X, Y, Z of an 8-bit R, G, B, before any adaptation (std::out_of_range for
// one that a target of given colours does not hold).
Xyz standardXyz(const Target& t, const std::array<int, 3>& rgb);
// The X, Y, Z the measured patch is compared with: standardXyz(), adapted to the measured white
// unless the target is absolute.
Xyz comparedXyz(const Target& t, const std::array<int, 3>& rgb);
// The reference white of CIELAB for the comparison: the measured white's chromaticity (or the
// target white's, absolute) at the target luminance.
Xyz labWhite(const Target& t);

// The colour values (CCT to balance) are left out for a grey darker than 1e-4 of white.
struct GreyValues {
  std::optional<double> gamma;        // log(Y / Y of white) / log(signal); none at 0 and full
  std::optional<double> targetGamma;  // the same of the target's Y
  std::optional<double> cct, duv;     // kelvin; Duv from the Planckian locus
  std::optional<double> duvPrime;     // du'v' from the target white
  std::optional<std::array<double, 3>> balance;  // R, G, B in % of the target white's
};

struct PatchResult {
  Xyz measured, target;  // target: comparedXyz()
  Lab measuredLab, targetLab;
  double de2000 = 0.0;
  std::optional<double> deItp;          // for a PQ target
  double dL = 0.0, dC = 0.0, dH = 0.0;  // CIELAB differences, measured minus target
  std::optional<GreyValues> grey;       // for R = G = B
  // The difference that the summary and the tolerance use: dE ITP for PQ, else dE2000.
  double de() const { return deItp ? *deItp : de2000; }
};

PatchResult analysePatch(const Target& t, const std::array<int, 3>& rgb, const Xyz& measured);

// The grey values of a reading of grey `signal` (0 to 255).
GreyValues greyValues(const Target& t, int signal, const Xyz& measured);

// The measured white against the target white itself (absolute, at the target luminance).
double whiteDeltaE(const Target& t);

// Average, 95th percentile (linear between the nearest ranks) and maximum.
struct Stats {
  size_t count = 0;
  double average = 0.0, p95 = 0.0, max = 0.0, min = 0.0;
};
// count 0 for no values.
Stats statsOf(std::vector<double> values);

// White over black; none without light in the black.
std::optional<double> contrastRatio(const Xyz& white, const Xyz& black);

}  // namespace tqcolour
