// How long calibrate, profile and verify read a patch: the length asked for, and a dark patch
// longer. A patch's pulses grow with its light: a grey of 1 cd/m^2 counts a hundredth of what a
// white of 100 cd/m^2 does, and its X, Y, Z scatter ten times as much. A short glance at the
// patch's luminance sets its length: the length asked for from kBrightCdM2 up, below it longer
// in proportion, so that the patch gathers the pulses a kBrightCdM2 patch gathers in the length
// asked for, but at most kLongestFactor times the length asked for.
#pragma once

#include <cstdint>

#include "output/report.h"
#include "readings/measure.h"

namespace cli {

constexpr double kBrightCdM2 = 100.0;
constexpr uint32_t kLongestFactor = 4;

// The frame periods of a patch whose glance gave luminance `y` (cd/m^2).
uint32_t patchFrames(uint32_t askedFrames, double y);
// The rule, for the run file and the report (the fact "reading_rule").
Json patchLengthRule(const Length& asked);

}  // namespace cli
