/*
 * Turns a patch's colour and its background into the levels to paint, by one path for both: each
 * channel, as a fraction of 255, goes through its own curve, then is scaled to the full or legal
 * range and rounded.
 */
#include <algorithm>
#include <cmath>

#include "pattern/pattern_server.h"

namespace cli::pattern {
namespace {

constexpr double kFull = 255.0;
constexpr double kLegalBlack = 16.0, kLegalWhite = 235.0;

// A curve's output at `level` (0 to 1): its table interpolated linearly.
double throughCurve(const std::vector<double>& curve, double level) {
  if (curve.empty()) return level;
  if (curve.size() == 1) return curve[0];
  double at = std::clamp(level, 0.0, 1.0) * static_cast<double>(curve.size() - 1);
  // At level 1 the index would be the last entry; the cap keeps i + 1 inside the table, and t
  // becomes 1.
  size_t i = std::min(static_cast<size_t>(at), curve.size() - 2);
  double t = at - static_cast<double>(i);
  return curve[i] + (curve[i + 1] - curve[i]) * t;
}

int toLevel(double fraction, bool videoLegal) {
  // A curve's output may lie outside 0 to 1. A fraction of 0.5 gives 127.5, rounded to 128, in
  // full range and 125.5, rounded to 126, in legal range.
  fraction = std::clamp(fraction, 0.0, 1.0);
  double level =
      videoLegal ? kLegalBlack + fraction * (kLegalWhite - kLegalBlack) : fraction * kFull;
  return static_cast<int>(std::lround(level));
}

std::array<int, 3> painted(const Patch& patch, const std::array<int, 3>& rgb) {
  std::array<int, 3> out{};
  for (size_t c = 0; c < 3; ++c) {
    out[c] = toLevel(throughCurve(patch.curves[c], rgb[c] / kFull), patch.videoLegal);
  }
  return out;
}

}  // namespace

std::array<int, 3> paintedLevels(const Patch& patch) {
  return painted(patch, patch.rgb);
}

std::array<int, 3> paintedBackground(const Patch& patch) {
  return painted(patch, {patch.background, patch.background, patch.background});
}

}  // namespace cli::pattern
