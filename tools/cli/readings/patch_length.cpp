/*
 * Turns the luminance seen in a glance into a patch's reading length, and states the same rule as
 * numbers and text for reports and run files.
 */
#include "readings/patch_length.h"

#include <algorithm>
#include <cmath>

#include "command_line/numbers.h"

namespace cli {

uint32_t patchFrames(uint32_t askedFrames, double y) {
  // Zero, negative or NaN luminance takes the longest factor, which also avoids the division.
  double factor =
      y > 0.0 ? std::clamp(kBrightCdM2 / y, 1.0, double(kLongestFactor)) : double(kLongestFactor);
  // With 60 frames asked, 50 cd/m^2 gives 120 and 10 cd/m^2 stops at 240. The 1e-9 keeps rounding
  // noise above a whole product from adding a frame.
  return static_cast<uint32_t>(std::ceil(askedFrames * factor - 1e-9));
}

Json patchLengthRule(const Length& asked) {
  double longest = asked.seconds * kLongestFactor;
  return {{"frames", asked.frames},
          {"seconds", asked.seconds},
          {"bright_cd_m2", kBrightCdM2},
          {"longest_frames", asked.frames * kLongestFactor},
          {"longest_seconds", longest},
          {"text", formatted("each patch is read %u frame periods (%.3g s); one darker than %g "
                             "cd/m^2 longer, in proportion, to gather the pulses a %g cd/m^2 "
                             "patch does, at most %u frame periods (%.3g s)",
                             asked.frames, asked.seconds, kBrightCdM2, kBrightCdM2,
                             asked.frames * kLongestFactor, longest)}};
}

}  // namespace cli
