// The pieces of an X, Y, Z measurement that the one-shot commands and a session share: the
// refresh rate, the length of a reading, the reading and its colour values.
#pragma once

#include <cstdint>
#include <optional>

#include "command_line/options.h"
#include "line/instrument.h"
#include "output/report.h"
#include "readings/colour_names.h"

namespace cli {

constexpr uint32_t kFrameArgumentMax = 0xFFFF;
// The short readings that follow a patch settling (settle auto) and size its reading.
constexpr uint32_t kGlanceFrames = 6;
constexpr double kDefaultHz = 60.0;
constexpr uint32_t kDefaultFrames = 60;
constexpr double kCallOverheadSeconds = 0.05;  // a call's own time beyond its measurement

// The display's refresh rate, and the rate the library converts frame periods with (60 Hz when
// the rate was given by hand, since the library has no way to take it).
struct Refresh {
  double displayHz = kDefaultHz;
  double libraryHz = kDefaultHz;
};

// One measurement's length: frame periods of the display and of the library, and seconds.
struct Length {
  uint32_t frames = 0;
  uint32_t libraryFrames = 0;
  double seconds = 0.0;
};

// One refresh-rate detection, with the progress bar; a warning other than steady light is told,
// ending in `fallback`.
struct Detection {
  float hz = 0.0f;
  Outcome outcome;
  bool steady = false;
};

Detection detectRefresh(Report& report, const char* fallback);

// The rate given by --refresh, or detected; reported as the fact "refresh".
Refresh establishRefresh(const MeasureSettings& m, Report& report);
// `frames` frame periods at this rate; UsageError beyond the limit.
Length lengthFor(uint32_t frames, const Refresh& r, uint32_t libraryMax);
// `frames` frame periods of the rate `l` was made at; longer than one measurement holds, it is
// measured in parts (measureXyz).
Length scaledLength(const Length& l, uint32_t frames);
// Frame periods (default 60) or seconds as a length at this rate; UsageError beyond the limit.
Length lengthOf(const Duration& d, const Refresh& r, uint32_t libraryMax, Report& report);
// How long a synchronised measurement of this length takes: the level scan, then the count.
double expectedSeconds(const Length& l);
// The outcome of a measurement: a warning is reported and its outputs are used.
void checkReading(uint8_t result, const char* what, Report& report);
// The pulses of the eight channels over one synchronised reading, and its length in seconds.
struct ChannelCounts {
  uint32_t counts[8] = {};
  double seconds = 0.0;
  double rateHz(int channel) const { return counts[channel] / seconds; }
  // The brightest channel and its pulse rate.
  int brightest() const;
};
ChannelCounts measureCounts(const Length& l, Report& report);

// One X, Y, Z reading as the instrument gives it (`correction` 1: with the quadratic term);
// longer than a second, in blocks that keep every channel below its 24-bit counter's reach and
// each within what one measurement holds.
Xyz measureXyz(const Length& l, uint8_t correction, Report& report);
// The reading with its colour values, after the CCMX when there is one.
Json xyzReading(uint32_t index, const Length& l, const Xyz& measured, const MeasureSettings& m,
                const std::optional<Xyz>& white, const tqsim::Simulator* simulator);

}  // namespace cli
