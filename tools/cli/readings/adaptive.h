// --adaptive: a short first reading of the channels, then a length that gives the weakest
// channel that carries weight (a tenth of the brightest channel's rate or more) 1000 pulses,
// never shorter than the length asked for (or --min-seconds) nor longer than --max-seconds.
#pragma once

#include "readings/measure.h"

namespace cli {

// The first reading: 10 frame periods of the channels.
ChannelCounts firstReading(const Refresh& r, Report& report);
// The length chosen from it, reported as the fact "adaptive".
Length adaptiveLength(const MeasureSettings& m, const Refresh& r, const ChannelCounts& first,
                      Report& report);

}  // namespace cli
