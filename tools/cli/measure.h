// The pieces of an X, Y, Z measurement that the one-shot commands and a session share: the
// refresh rate, the length of a reading, the reading and its colour values.
#pragma once

#include <cstdint>
#include <optional>

#include "colour.h"
#include "options.h"
#include "report.h"
#include "session.h"

namespace cli {

constexpr uint32_t kFrameArgumentMax = 0xFFFF;
constexpr double kDefaultHz = 60.0;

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

// The rate given by --refresh, or detected; reported as the fact "refresh".
Refresh establishRefresh(const MeasureSettings& m, Report& report);
// Frame periods (default 60) or seconds as a length at this rate; UsageError beyond the limit.
Length lengthOf(const Duration& d, const Refresh& r, uint32_t libraryMax, Report& report);
// One X, Y, Z reading as the instrument gives it (`correction` 1: with the quadratic term).
Xyz measureXyz(const Length& l, uint8_t correction, Report& report);
// The reading with its colour values, after the CCMX when there is one.
Json xyzReading(uint32_t index, const Length& l, const Xyz& measured, const MeasureSettings& m,
                const std::optional<Xyz>& white, const tqsim::Simulator* simulator);

}  // namespace cli
